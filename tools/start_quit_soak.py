#!/usr/bin/env python3
"""Starts the real quelby many times and counts what went wrong.

Each lane has its own folders with a local Whisper model (generated) and a
meeting a kill left recording, put back before every start. A round is one
of: a start that is quit once its bridge answers; a quit during start-up; a
quit at once followed by a new launch (which must end up running, with a
bridge line); a second launch while the first is starting (handed over, the
first keeps running). Counted: crashes (a signal other than the SIGTERM sent
before the program blocks it, an exit code other than 0, a sanitizer or
panic report, an environment write caught by the preloaded guard) and
launches after which no program runs.

  tools/start_quit_soak.py --quelby build/test/src/app/quelby \\
      --gen-model build/test/tools/gen_whisper_model/quelby-gen-whisper-model \\
      [--guard build/test/tests/libenv_write_guard.so] [--starts 500] [--lanes 4]
"""
import argparse
import json
import math
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import wave

OUTSIDE_SERVICES = [
    "QUELBY_ANTHROPIC_API_BASE", "QUELBY_CLOUD_API_BASE", "QUELBY_CUDA_RELEASE_API_BASE",
    "QUELBY_DEEPGRAM_STREAMING_URL", "QUELBY_DIARIZATION_DOWNLOAD_BASE", "QUELBY_EMBEDDING_HUB_URL",
    "QUELBY_GEMINI_API_BASE", "QUELBY_GOOGLE_ACCOUNTS_URL", "QUELBY_GOOGLE_API_URL", "QUELBY_GOOGLE_OAUTH_URL",
    "QUELBY_GROQ_API_BASE", "QUELBY_HUGGINGFACE_BASE", "QUELBY_OPENAI_API_BASE", "QUELBY_OPENROUTER_API_BASE",
    "QUELBY_PARAKEET_MODEL_BASE_URL", "QUELBY_WHISPER_MODEL_BASE_URL",
]
CRASH_WORDS = ["panicked", "fatal signal", "ERROR: AddressSanitizer", "runtime error", "env-guard:",
               "ERROR: LeakSanitizer"]


def private_env(root, args):
    run = os.path.join(root, "run")
    os.makedirs(run, exist_ok=True)
    os.chmod(run, 0o700)
    os.makedirs(os.path.join(root, "home"), exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k not in ("KMP_BLOCKTIME",)}
    env.update({
        "QUELBY_CONFIG_DIR": os.path.join(root, "config"),
        "HOME": os.path.join(root, "home"),
        "XDG_CONFIG_HOME": os.path.join(root, "xdg"),
        "XDG_DATA_HOME": os.path.join(root, "xdg-data"),
        "XDG_CACHE_HOME": os.path.join(root, "xdg-cache"),
        "XDG_STATE_HOME": os.path.join(root, "xdg-state"),
        "XDG_RUNTIME_DIR": run,
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent",
        "QUELBY_SENTRY_DSN": "",
        "QUELBY_LOG_LEVEL": "info",
        "QUELBY_SIM_AUDIO": os.path.join(root, "mic.wav"),
    })
    for name in OUTSIDE_SERVICES:
        env[name] = "http://127.0.0.1:9"
    if args.guard:
        env["LD_PRELOAD"] = os.path.abspath(args.guard)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return env


def write_tone(path, seconds):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(b"".join(struct.pack("<h", int(3000 * math.sin(i * 0.05))) for i in range(int(seconds * 16000))))


class Program:
    """One quelby process; its standard error is collected as it comes."""

    def __init__(self, exe, env):
        self.proc = subprocess.Popen([exe], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.err = []
        self.bridge = None
        self.bridge_seen = threading.Event()
        self.out_done = threading.Event()
        threading.Thread(target=self._read_err, daemon=True).start()
        threading.Thread(target=self._read_out, daemon=True).start()

    def _read_err(self):
        for line in self.proc.stderr:
            self.err.append(line.decode("utf-8", "replace"))

    def _read_out(self):
        for line in self.proc.stdout:
            text = line.decode("utf-8", "replace").strip()
            if text.startswith("bridge: http://127.0.0.1:") and not self.bridge:
                rest = text[len("bridge: http://127.0.0.1:"):]
                self.bridge = (int(rest.split("/")[0]), rest.split("token=")[1])
                self.bridge_seen.set()
        self.out_done.set()

    def wait_bridge(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.bridge_seen.wait(0.05):
                return True
            if self.out_done.is_set():
                return self.bridge_seen.is_set()
        return False

    def call(self, command, body=None):
        port, token = self.bridge
        req = urllib.request.Request(
            f"http://127.0.0.1:{port}/invoke/{command}", data=json.dumps(body or {}).encode(), method="POST",
            headers={"Authorization": f"Bearer {token}", "Origin": f"http://127.0.0.1:{port}",
                     "X-Quelby-Window": "main", "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def answers(self):
        try:
            return "ok" in self.call("get_settings")
        except Exception:
            return False

    def term(self):
        try:
            self.proc.send_signal(signal.SIGTERM)
        except ProcessLookupError:
            pass

    def wait(self, timeout=60):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "hung"

    def stderr(self):
        time.sleep(0.05)
        return "".join(self.err)


class Lane:
    def __init__(self, n, root, args, figures, lock):
        self.n, self.root, self.args, self.figures, self.lock = n, root, args, figures, lock
        self.env = private_env(root, args)
        self.random = random.Random(args.seed + n)
        models = os.path.join(root, "xdg", "quelby", "models")
        os.makedirs(models, exist_ok=True)
        shutil.copy(args.model, os.path.join(models, "ggml-base.bin"))
        write_tone(os.path.join(root, "mic.wav"), 30)
        self.template = None

    def note(self, key, detail=None):
        with self.lock:
            self.figures[key] = self.figures.get(key, 0) + 1
            if detail:
                self.figures.setdefault("details", []).append(f"lane {self.n}: {key}: {detail}")

    def start(self):
        with self.lock:
            if self.figures["starts"] >= self.args.starts:
                return None
            self.figures["starts"] += 1
        self.restore_meeting()
        return Program(self.args.quelby, self.env)

    # A meeting a kill left recording: made once, put back before each start.
    def make_template(self):
        unguarded = {k: v for k, v in self.env.items() if k != "LD_PRELOAD"}
        p = Program(self.args.quelby, unguarded)
        assert p.wait_bridge(120), "no bridge line while making the interrupted meeting"
        answer = p.call("start_meeting_session_with_mode", {"mode": "local_only"})
        meeting_id = answer.get("ok")
        time.sleep(3)
        p.proc.kill()
        p.wait()
        folder = os.path.join(self.root, "xdg", "quelby", "meetings", meeting_id)
        self.template = (folder, os.path.join(self.root, "template"))
        shutil.copytree(folder, self.template[1])

    def restore_meeting(self):
        if not self.template:
            return
        folder, saved = self.template
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(saved, folder)

    def judge_end(self, p, status, sent_term_before_bridge=False):
        err = p.stderr()
        words = [w for w in CRASH_WORDS if w in err]
        if status == "hung":
            self.note("hung", "did not end within 60 s after SIGTERM")
        elif status == -signal.SIGTERM and sent_term_before_bridge:
            self.note("ended_by_early_sigterm")  # before the program blocks the signal: not a crash
        elif status != 0:
            self.note("crashes", f"exit {status}: " + err[-1500:])
        elif words:
            self.note("crashes", f"{words}: " + err[-1500:])

    def run(self):
        self.make_template()
        current = None
        while True:
            if current is None:
                current = self.start()
                if current is None:
                    return
                if not current.wait_bridge(120) or not current.answers():
                    self.note("no_program_after_launch", "a fresh start: " + current.stderr()[-1500:])
                    current.term()
                    self.judge_end(current, current.wait())
                    current = None
                    continue
            kind = self.random.choice(["quit", "startup_quit", "relaunch", "relaunch", "second_launch"])
            time.sleep(self.random.uniform(0, 1.5))
            if kind == "quit":
                current.term()
                self.judge_end(current, current.wait())
                self.note("quits")
                current = None
            elif kind == "startup_quit":
                current.term()
                self.judge_end(current, current.wait())
                p = self.start()
                if p is None:
                    return
                time.sleep(self.random.uniform(0, 1.5))
                before_bridge = not p.bridge_seen.is_set()
                p.term()
                self.judge_end(p, p.wait(), sent_term_before_bridge=before_bridge)
                self.note("quits_during_startup")
                current = None
            elif kind == "relaunch":
                current.term()
                nxt = self.start()
                if nxt is None:
                    self.judge_end(current, current.wait())
                    return
                self.judge_end(current, current.wait())
                self.note("launches_during_quit")
                if not nxt.wait_bridge(120) or not nxt.answers():
                    self.note("no_program_after_launch", "a launch during a quit: " + nxt.stderr()[-1500:])
                    nxt.term()
                    self.judge_end(nxt, nxt.wait())
                    current = None
                else:
                    current = nxt
            else:
                second = self.start()
                if second is None:
                    break
                self.judge_end(second, second.wait())
                self.note("second_launches")
                if not current.answers():
                    self.note("no_program_after_launch", "the first after a second launch")
        if current:
            current.term()
            self.judge_end(current, current.wait())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quelby", required=True)
    ap.add_argument("--gen-model", required=True)
    ap.add_argument("--guard")
    ap.add_argument("--starts", type=int, default=500)
    ap.add_argument("--lanes", type=int, default=4)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="quelby-soak-") as tmp:
        args.model = os.path.join(tmp, "model.bin")
        subprocess.run([args.gen_model, "--say", "We ship on Friday.", args.model], check=True)
        figures = {"starts": 0}
        lock = threading.Lock()
        lanes = [Lane(n, os.path.join(tmp, f"lane{n}"), args, figures, lock) for n in range(args.lanes)]
        began = time.monotonic()
        threads = [threading.Thread(target=lane.run) for lane in lanes]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        details = figures.pop("details", [])
        figures["seconds"] = round(time.monotonic() - began)
        figures["seed"] = args.seed
        print(json.dumps(figures, indent=2))
        for d in details:
            print(d)
        bad = figures.get("crashes", 0) + figures.get("no_program_after_launch", 0) + figures.get("hung", 0)
        return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
