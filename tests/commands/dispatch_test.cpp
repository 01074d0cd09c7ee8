/*
 * Drives the command dispatcher through a running app and checks the answer a caller gets: a JSON
 * reply, a rejection, or an error made from an exception or a dropped call. A test first registers
 * arms in the fixture's registry, then calls start(), which hands that registry to the dispatcher
 * and brings the app up. From there calls go through the app's handle, either blocking or with a
 * callback that collects answers. Many arms capture test locals by reference, so gates, promises
 * and the count of running threads fix the order of events and show when a command's thread has
 * ended.
 */
#include "commands/dispatch.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "host/async_runtime.h"
#include "host/shell.h"
#include "support/running_app.h"
#include "support/store_reports.h"
#include "support/test_support.h"

namespace quelby::commands {
namespace {

using namespace std::chrono_literals;

// Shared by the test and the app through one shared_ptr. The counter is atomic because an arm may
// run on another thread than the test that reads it.
struct TestState {
  std::atomic<int> reads{0};
};

// An argument type of the test's own, to show that arg<T>() also takes a struct that
// nlohmann::json converts through from_json.
struct Board {
  std::string id;
  int columns = 0;
};
// Uses at(), which throws on an absent key. That makes {"id":"b1"} an argument error that names
// columns, where a lenient read would leave the default of 0.
void from_json(const nlohmann::json& j, Board& b) {
  j.at("id").get_to(b.id);
  j.at("columns").get_to(b.columns);
}

using test::Gate;

// Counts the answers of one call.
struct Answers {
  // Guards got. A test that reads got directly has to hold this lock, since a callback may still
  // append from another thread.
  std::mutex m;
  std::condition_variable cv;
  std::vector<core::Result<std::string>> got;
  // The callback keeps a pointer to this object, so the Answers must outlive the call it was given
  // to.
  auto callback() {
    return [this](core::Result<std::string> r) {
      {
        std::lock_guard lock(m);
        got.push_back(std::move(r));
      }
      cv.notify_all();
    };
  }
  // Returns false when the time runs out with no answer, and at once when one is already there. It
  // says nothing about a second answer, so tests that count also wait for the command threads to
  // end.
  bool wait_first(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, timeout, [&] { return !got.empty(); });
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return got.size();
  }
};

// A real shell with its loop on a thread and the dispatcher as its handler.
class DispatchTest : public ::testing::Test {
protected:
  // Register arms before this call: it moves arms_ into the dispatcher, and what is added
  // afterwards does not reach it. With manage_state false the app starts without a TestState,
  // which lets a test see the error for missing state.
  void start(bool manage_state = true, DispatcherOptions options = {}) {
    // Adds the shell's own arms to those of the test. The one behind is_dev_channel comes from
    // here, so a test that calls start() must not register that name itself.
    register_shell_arms(arms_);
    dispatcher_ = Dispatcher::create(std::move(arms_), std::move(options));
    host::ShellBuilder b;
    b.invoke_handler(dispatcher_->handler());
    if (manage_state) b.manage(state_);
    auto running = test::RunningApp::start(b);
    ASSERT_TRUE(running.has_value());
    app_.emplace(std::move(*running));
  }

  // The app is stopped before the fixture lets go of the dispatcher, so its loop is not running
  // while the two are taken apart. app_ is empty in tests that work on the registry alone.
  void TearDown() override {
    if (app_) (void)app_->stop();
    dispatcher_.reset();
    app_.reset();
  }

  // For commands of any mode but Mode::Thread, whose names add() refuses; those go through
  // thread_arm(). A refused registration fails the test with the command's name.
  void arm(std::string_view name, Arm a) { ASSERT_TRUE(arms_.add(name, std::move(a)).has_value()) << name; }
  void thread_arm(std::string_view name, ThreadArm a) {
    ASSERT_TRUE(arms_.add_thread(name, std::move(a)).has_value()) << name;
  }

  // Blocks until the answer arrives. An arm that waits for a gate the test opens later must be
  // called with invoke_async instead, or the test would wait for itself. A thread arm may park in
  // its body, as its answer goes out before the body ends.
  core::Result<std::string> call(std::string_view name, std::string_view args = "{}") {
    return app_->handle().invoke(name, args, "main");
  }

  // Filled by the test and moved from in start(); tests that never start an app query it directly.
  ArmRegistry arms_;
  std::shared_ptr<Dispatcher> dispatcher_;
  // The fixture keeps its own reference, so a test can read the counter and can also hand the
  // state to the app after start().
  std::shared_ptr<TestState> state_ = std::make_shared<TestState>();
  std::optional<test::RunningApp> app_;
};

// Three outcomes are told apart: a name with an arm is answered, a name in the command table
// without an arm is "not available in this build", and a name outside the table is "not found".
// Matching is exact, so get_car and Get_card fall in the last group although get_card is a
// command.
TEST_F(DispatchTest, NamesAreRecognisedOrLeftToTheShell) {
  start();
  EXPECT_EQ(call("is_dev_channel").value(), "false");
  EXPECT_EQ(call("is_internal_overlay_layout", R"({"ignored":1})").value(), "false");
  EXPECT_EQ(call("get_car").error().message, "command get_car not found");
  EXPECT_EQ(call("Get_card").error().message, "command Get_card not found");
  EXPECT_EQ(call("get_card").error().message, "command get_card is not available in this build");
}

// Works on the registry alone, without an app, so the shell's arms are not there and
// is_dev_channel is still free to take.
TEST_F(DispatchTest, TheRegistryRefusesStrangersAndSecondArms) {
  auto noop = [](CommandCall c) { c.resolve_null(); };
  EXPECT_FALSE(arms_.add("not_a_command", noop).has_value());
  EXPECT_TRUE(arms_.add("is_dev_channel", noop).has_value());
  EXPECT_FALSE(arms_.add("is_dev_channel", noop).has_value());
  EXPECT_FALSE(arms_.add("is_internal_overlay_layout", noop).has_value());  // the same arm
  EXPECT_TRUE(arms_.has_arm("is_internal_overlay_layout"));
  const auto unarmed = arms_.unarmed();
  // One registration arms two names, because is_dev_channel and is_internal_overlay_layout share a
  // slot. Both leave the unarmed list, hence the 2.
  EXPECT_EQ(unarmed.size(), kCommandCount - 2);
  EXPECT_EQ(std::count(unarmed.begin(), unarmed.end(), "is_dev_channel"), 0);
}

// Covers inline, asynchronous and thread-started commands, with arms that answer, answer twice or
// throw. An exception in an arm that has not answered becomes "command <name> failed: <what>". For
// get_settings the first answer, null, stands and the later true is dropped.
TEST_F(DispatchTest, EveryModeAnswersOnceAlsoWhenTheArmThrows) {
  arm("get_mcp_status", [](CommandCall c) { c.resolve(std::string("up")); });
  arm("get_settings", [](CommandCall c) {
    c.resolve_null();
    c.resolve(true);  // a programming error: ignored
  });
  arm("is_first_run", [](CommandCall) { throw std::runtime_error("inline boom"); });
  arm("open_attachment", [](CommandCall) { throw std::runtime_error("async boom"); });
  arm("sync_notes_now", [](CommandCall c) { c.resolve(1); });
  // The arm succeeds and its body throws. The caller was answered with null when the thread
  // started, so the exception must neither change that answer nor add a second one.
  thread_arm("meeting_summarize", [](const CommandCall&) -> core::Result<ThreadJob> {
    ThreadJob job;
    job.body = [](std::stop_token) { throw std::runtime_error("thread boom"); };
    return job;
  });
  // Here the arm itself throws, before there is a job or a thread, so the caller does get the
  // error.
  thread_arm("meeting_ask_ai", [](const CommandCall&) -> core::Result<ThreadJob> {
    throw std::runtime_error("arm boom");
  });
  start();
  struct Case {
    const char* name;
    bool ok;
    std::string text;
  } cases[] = {
      {"get_mcp_status", true, "\"up\""},
      {"get_settings", true, "null"},
      {"is_first_run", false, "command is_first_run failed: inline boom"},
      {"open_attachment", false, "command open_attachment failed: async boom"},
      {"sync_notes_now", true, "1"},
      {"meeting_summarize", true, "null"},
      {"meeting_ask_ai", false, "command meeting_ask_ai failed: arm boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers answers;
    // The false marks the payload as JSON text; the test of byte payloads passes true.
    app_->handle().invoke_async(c.name, {false, "{}"}, "main", answers.callback());
    ASSERT_TRUE(answers.wait_first());
    std::lock_guard lock(answers.m);
    ASSERT_EQ(answers.got.size(), 1u);
    ASSERT_EQ(answers.got[0].has_value(), c.ok);
    // Replies are compared as JSON text, so the string up is expected with its quotes, while error
    // messages are plain text.
    EXPECT_EQ(c.ok ? *answers.got[0] : answers.got[0].error().message, c.text);
  }
  // Nothing more arrives once the threads are done.
  EXPECT_TRUE(test::eventually([&] { return dispatcher_->running_threads() == 0; }));
}

// What a bridge asks before it picks the thread that delivers a call.
TEST_F(DispatchTest, EachCommandSaysWhetherItsArmHoldsTheCallingThread) {
  // The same arm is registered under three costs, so the differing results come from the cost and
  // the command's mode and not from what the arm does.
  auto plain = [](CommandCall c) { c.resolve_null(); };
  ASSERT_TRUE(arms_.add("get_mcp_status", plain, ArmCost::MayBlock));
  ASSERT_TRUE(arms_.add("get_settings", plain, ArmCost::Quick));
  ASSERT_TRUE(arms_.add("is_first_run", plain, ArmCost::Waits));
  ASSERT_TRUE(arms_.add("open_attachment", plain, ArmCost::MayBlock));  // asynchronous
  // A thread arm takes no cost: the work is in the job's body, which runs on a thread of its own.
  ASSERT_TRUE(arms_.add_thread("meeting_summarize", [](const CommandCall&) -> core::Result<ThreadJob> {
    return ThreadJob{};
  }));
  start();
  struct Case {
    const char* name;
    bool on_caller;
  } cases[] = {
      {"get_mcp_status", true},     {"get_settings", false}, {"is_first_run", false},
      {"open_attachment", false},   {"meeting_summarize", false},
      {"get_card", false},  // no arm: rejected at once
      {"not_a_command", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only an inline arm marked MayBlock holds the caller. open_attachment has the same cost but
    // is asynchronous, so it gives false, and so do names with no arm or no row. The two questions
    // must stay exact opposites.
    EXPECT_EQ(dispatcher_->runs_on_caller(c.name), c.on_caller);
    EXPECT_EQ(dispatcher_->answers_at_once(c.name), !c.on_caller);
  }
}

// A thread that owns the pending call and dies before answering: the call is
// still answered, once.
TEST_F(DispatchTest, AThreadThatDiesHoldingTheCallStillAnswersOnce) {
  // The call moves into a shared_ptr held by both the arm and the thread's function. Neither
  // answers, so the pending call ends when the last of the two lets go, and that end produces the
  // answer. The caller therefore reads "ended without an answer" and not the exception's text.
  arm("reindex_vector_store", [](CommandCall c) {
    auto owned = std::make_shared<CommandCall>(std::move(c));
    (void)owned->start_thread([owned] { throw std::runtime_error("thread died"); });
  });
  start();
  Answers answers;
  app_->handle().invoke_async("reindex_vector_store", {false, "{}"}, "main", answers.callback());
  ASSERT_TRUE(answers.wait_first());
  // Waiting for the thread to finish gives a second answer time to show up before the count is
  // checked.
  ASSERT_TRUE(test::eventually([&] { return dispatcher_->running_threads() == 0; }));
  std::lock_guard lock(answers.m);
  ASSERT_EQ(answers.got.size(), 1u);
  ASSERT_FALSE(answers.got[0].has_value());
  EXPECT_EQ(answers.got[0].error().message, "command reindex_vector_store ended without an answer");
}

// An arm reports the first thing it fails to fetch, so the order of its reads decides which error
// the caller sees. With no state and no cardId, get_card names the state; the other command reads
// enabled first and so names that, although its state is missing too.
TEST_F(DispatchTest, TheStateErrorComesBeforeArgumentErrorsInDeclarationOrder) {
  // state first, then cardId
  arm("get_card", [](CommandCall c) {
    auto st = c.state<TestState>();
    if (!st) return c.reject(st.error());
    auto id = c.arg<std::string>("cardId");
    if (!id) return c.reject(id.error());
    ++(*st)->reads;
    c.resolve(*id);
  });
  // enabled first, then state
  arm("set_dictionary_auto_sync_enabled", [](CommandCall c) {
    auto enabled = c.arg<bool>("enabled");
    if (!enabled) return c.reject(enabled.error());
    auto st = c.state<TestState>();
    if (!st) return c.reject(st.error());
    c.resolve(*enabled);
  });
  start(/*manage_state=*/false);
  auto no_state = call("get_card");
  ASSERT_FALSE(no_state.has_value());
  // Only the start is compared, because the rest of the message comes from the lookup of the
  // state.
  EXPECT_TRUE(no_state.error().message.starts_with("invalid args `state` for command `get_card`: "))
      << no_state.error().message;
  EXPECT_NE(no_state.error().message.find("not managed"), std::string::npos);
  EXPECT_EQ(call("set_dictionary_auto_sync_enabled", R"({"enabled":"yes"})").error().message,
            "invalid args `enabled` for command `set_dictionary_auto_sync_enabled`: expected a boolean, got a string");
  EXPECT_TRUE(call("set_dictionary_auto_sync_enabled", R"({"enabled":true})")
                  .error()
                  .message.starts_with("invalid args `state` for command `set_dictionary_auto_sync_enabled`: "));
  // Now with the state: the missing key is reported, and no body ran.
  ASSERT_TRUE(app_->handle().manage(state_));
  // The state was handed over after start(), and the same call now gets past it to the missing
  // argument.
  EXPECT_EQ(call("get_card").error().message,
            "invalid args `cardId` for command `get_card`: command get_card missing required key cardId");
  // An array has no keys, so it counts as an object without cardId and not as a separate kind of
  // error.
  EXPECT_EQ(call("get_card", "[1]").error().message,
            "invalid args `cardId` for command `get_card`: command get_card missing required key cardId");
  // Both calls were rejected before the increment. This has to be checked before the next call,
  // which succeeds and raises the counter.
  EXPECT_EQ(state_->reads.load(), 0);
  EXPECT_EQ(call("get_card", R"({"cardId":"c1"})").value(), "\"c1\"");
}

// An optional argument may be absent or null, and a payload that is no object counts as absent. A
// value of the wrong type, such as 7, is still an error, and so is a byte payload.
TEST_F(DispatchTest, AbsentNullAndBytePayloads) {
  arm("get_boards", [](CommandCall c) {
    auto scope = c.opt_arg<std::string>("scopeNoteId");
    if (!scope) return c.reject(scope.error());
    c.resolve(scope->value_or("<all>"));
  });
  start();
  EXPECT_EQ(call("get_boards").value(), "\"<all>\"");
  EXPECT_EQ(call("get_boards", R"({"scopeNoteId":null})").value(), "\"<all>\"");
  EXPECT_EQ(call("get_boards", "42").value(), "\"<all>\"");  // not an object: absent
  EXPECT_EQ(call("get_boards", R"({"scopeNoteId":"n1"})").value(), "\"n1\"");
  EXPECT_TRUE(call("get_boards", R"({"scopeNoteId":7})").error().message.starts_with(
      "invalid args `scopeNoteId` for command `get_boards`: "));
  // The callback captures this promise by reference; waiting on its future below keeps it alive
  // until the answer has been stored.
  std::promise<core::Result<std::string>> bytes;
  app_->handle().invoke_async("get_boards", {true, "\x01\x02"}, "main",
                        [&](core::Result<std::string> r) { bytes.set_value(std::move(r)); });
  EXPECT_EQ(bytes.get_future().get().error().message,
            "invalid args `scopeNoteId` for command `get_boards`: command get_boards expected a value for key "
            "scopeNoteId but got a byte payload");
}

// The arm waits on a gate before it reads its argument. If it ran on the calling thread,
// invoke_async would not return and the gate would never open.
TEST_F(DispatchTest, AnAsyncCommandReturnsBeforeDecodingAndRejectsFromItsTask) {
  Gate release;
  std::atomic<bool> decoded{false};
  arm("upload_attachment", [&](CommandCall c) {
    release.wait();
    auto path = c.arg<std::string>("path");
    // Set before the result is looked at, so it records the attempt to decode, which fails here as
    // path is missing.
    decoded = true;
    if (!path) return c.reject(path.error());
    c.resolve(*path);
  });
  start();
  Answers answers;
  app_->handle().invoke_async("upload_attachment", {false, "{}"}, "main", answers.callback());
  // The dispatcher returned while the task is parked before decoding.
  EXPECT_FALSE(decoded.load());
  EXPECT_EQ(answers.count(), 0u);
  // Must come before the wait below, since the answer is only given after the gate opens.
  release.open();
  ASSERT_TRUE(answers.wait_first());
  std::lock_guard lock(answers.m);
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0].error().message,
            "invalid args `path` for command `upload_attachment`: command upload_attachment missing required key path");
}

TEST_F(DispatchTest, AThreadStartedCommandAnswersBeforeItsBodyEnds) {
  Gate release;
  std::atomic<bool> body_done{false};
  std::promise<std::string> thread_name;
  // A plain variable is enough: the body writes it before set_value(), and the test reads it after
  // get() on the matching future, which orders the two.
  std::size_t stack = 0;
  thread_arm("calendar_export_clear", [&](const CommandCall&) -> core::Result<ThreadJob> {
    ThreadJob job;
    job.body = [&](std::stop_token) {
      pthread_attr_t attr;
      if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        ::pthread_attr_getstacksize(&attr, &stack);
        ::pthread_attr_destroy(&attr);
      }
      // Linux keeps at most 15 bytes of a thread name. "cmd-" takes 4, so 11 bytes of
      // calendar_export_clear remain and the test expects "cmd-calendar_ex".
      thread_name.set_value(core::current_thread_name());
      release.wait();
      body_done = true;
    };
    return job;
  });
  start();
  EXPECT_EQ(call("calendar_export_clear").value(), "null");
  EXPECT_FALSE(body_done.load());
  EXPECT_EQ(thread_name.get_future().get(), "cmd-calendar_ex");
  // At least the requested size, as the system may give a thread more stack than asked for.
  EXPECT_GE(stack, kCommandThreadStack);
  // The thread counts as running although its call was answered, because the body is still parked
  // at the gate.
  EXPECT_EQ(dispatcher_->running_threads(), 1u);
  release.open();
  // The body uses this test's locals: let it end first.
  ASSERT_TRUE(test::eventually([&] { return dispatcher_->running_threads() == 0; }));
  EXPECT_TRUE(body_done.load());
}

// A thread-started command registers only as one, and only such a command
// does: its arm can then never answer late from the caller's thread.
TEST_F(DispatchTest, ThreadStartedCommandsRegisterOnlyAsThreadArms) {
  auto plain = [](CommandCall c) { c.resolve_null(); };
  auto job = [](const CommandCall&) -> core::Result<ThreadJob> { return ThreadJob{}; };
  for (const auto& row : command_rows()) {
    SCOPED_TRACE(row.name);
    // A fresh registry for each row: the two names that share an arm would otherwise collide, and
    // the second would be refused for that reason instead of its mode.
    ArmRegistry arms;
    const bool thread_started = row.mode == Mode::Thread;
    EXPECT_EQ(arms.add(row.name, plain).has_value(), !thread_started);
    EXPECT_EQ(ArmRegistry().add_thread(row.name, job).has_value(), thread_started);
  }
  EXPECT_FALSE(arms_.add_thread("not_a_command", job).has_value());
  // The name is right for a thread arm, but an empty function is refused at registration, before
  // any call could reach it.
  EXPECT_FALSE(arms_.add_thread("meeting_summarize", ThreadArm()).has_value());
}

// Takes the three ways a thread arm can end without throwing: an error is passed on as the answer,
// a job without a body answers null with no thread, and a job with a body answers null and runs
// it.
TEST_F(DispatchTest, AThreadArmsErrorIsTheAnswerAndNothingElseLeavesTheCallerWaiting) {
  std::atomic<int> bodies{0};
  thread_arm("meeting_summarize", [&](const CommandCall& c) -> core::Result<ThreadJob> {
    auto id = c.arg<std::string>("meetingId");
    if (!id) return core::fail(id.error());
    ThreadJob job;
    if (*id == "none") return job;  // nothing left to do: null, no thread
    job.body = [&](std::stop_token) { ++bodies; };
    return job;
  });
  start();
  EXPECT_EQ(call("meeting_summarize").error().message,
            "invalid args `meetingId` for command `meeting_summarize`: command meeting_summarize missing required key "
            "meetingId");
  EXPECT_EQ(call("meeting_summarize", R"({"meetingId":"none"})").value(), "null");
  EXPECT_EQ(dispatcher_->running_threads(), 0u);
  EXPECT_EQ(bodies.load(), 0);
  // The reply is null here as well, so only the counter shows that this call ran a body and the
  // one before did not.
  EXPECT_EQ(call("meeting_summarize", R"({"meetingId":"m1"})").value(), "null");
  EXPECT_TRUE(test::eventually([&] { return bodies.load() == 1; }));
}

TEST_F(DispatchTest, AThreadTheSystemRefusesIsAnsweredWithAnErrorAndUndone) {
  std::atomic<bool> ran{false};
  std::atomic<int> undone{0};
  thread_arm("download_whisper_model", [&](const CommandCall&) -> core::Result<ThreadJob> {
    ThreadJob job;
    job.body = [&](std::stop_token) { ran = true; };
    // Called when the thread could not be started, so an arm can take back what it prepared for
    // the body. The job below sets no such function, and its call must be answered all the same.
    job.not_started = [&] { ++undone; };
    return job;
  });
  thread_arm("start_microphone_test", [&](const CommandCall&) -> core::Result<ThreadJob> {
    ThreadJob job;
    job.body = [&](std::stop_token) { ran = true; };
    // Replaces the default "failed to start a thread for <name>: "; the system's reason is
    // appended to either.
    job.failure_prefix = "Failed to start mic test thread: ";
    return job;
  });
  DispatcherOptions o;
  // Stands in for the real thread start and fails without touching the function it is given, so
  // neither body can run.
  o.start_thread = [](std::string, std::size_t, std::move_only_function<void(std::stop_token)>)
      -> core::Result<core::StackThread> { return core::fail(core::ErrorKind::Unavailable, "Resource temporarily unavailable"); };
  start(true, std::move(o));
  EXPECT_EQ(call("download_whisper_model").error().message,
            "failed to start a thread for download_whisper_model: Resource temporarily unavailable");
  EXPECT_EQ(undone.load(), 1);
  EXPECT_EQ(call("start_microphone_test").error().message,
            "Failed to start mic test thread: Resource temporarily unavailable");
  EXPECT_FALSE(ran.load());
}

struct Conversion {
  const char* args;
  bool ok;
  std::string answer;  // the reply, or the start of the reason after the prefix
};

// The command names are just free slots for one arm per type. The limits are tried on both sides:
// 255 fits std::uint8_t and 300 does not, -2147483648 is the lowest int and 2147483648 is one
// above the highest. Nothing is converted across kinds, so true, "3" and 1.5 are no integers,
// though the whole number 2 is accepted as a float and answers 2.0.
TEST_F(DispatchTest, ArgumentsConvertOnlyWithinTheirKindAndWidth) {
  // One arm per parameter type, each answering the converted value.
  arm("save_overlay_position", [](CommandCall c) {
    auto v = c.arg<std::uint8_t>("v");
    if (!v) return c.reject(v.error());
    c.resolve(static_cast<unsigned>(*v));
  });
  arm("set_hotkey_capture", [](CommandCall c) {
    auto v = c.arg<int>("v");
    if (!v) return c.reject(v.error());
    c.resolve(*v);
  });
  arm("set_hotkey_rehearsal", [](CommandCall c) {
    auto v = c.arg<float>("v");
    if (!v) return c.reject(v.error());
    c.resolve(*v);
  });
  arm("copy_to_clipboard", [](CommandCall c) {
    auto v = c.arg<std::string>("v");
    if (!v) return c.reject(v.error());
    c.resolve(*v);
  });
  arm("ack_celebration", [](CommandCall c) {
    // The range is checked per element: in [1,-2] the 1 passes and the -2 fails the whole
    // argument.
    auto v = c.arg<std::vector<std::uint32_t>>("v");
    if (!v) return c.reject(v.error());
    c.resolve(*v);
  });
  arm("create_board", [](CommandCall c) {
    // The exception thrown in from_json turns into the reason text, so a missing columns ends as
    // an ordinary rejection.
    auto v = c.arg<Board>("v");
    if (!v) return c.reject(v.error());
    c.resolve(v->id + ":" + std::to_string(v->columns));
  });
  start();
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    std::string text;
  } cases[] = {
      {"save_overlay_position", R"({"v":255})", true, "255"},
      {"save_overlay_position", R"({"v":300})", false, "integer 300 is out of range"},
      {"save_overlay_position", R"({"v":-1})", false, "integer -1 is out of range"},
      {"set_hotkey_capture", R"({"v":-2147483648})", true, "-2147483648"},
      {"set_hotkey_capture", R"({"v":2147483648})", false, "integer 2147483648 is out of range"},
      {"set_hotkey_capture", R"({"v":1.5})", false, "expected an integer, got a floating-point number 1.5"},
      {"set_hotkey_capture", R"({"v":true})", false, "expected an integer, got true"},
      {"set_hotkey_capture", R"({"v":"3"})", false, "expected an integer, got a string"},
      {"set_hotkey_rehearsal", R"({"v":2})", true, "2.0"},
      {"set_hotkey_rehearsal", R"({"v":false})", false, "expected a number, got false"},
      {"set_hotkey_rehearsal", R"({"v":1e300})", false, "number 1e+300 is out of range"},
      {"copy_to_clipboard", R"({"v":"Grüße"})", true, "\"Grüße\""},
      {"copy_to_clipboard", R"({"v":5})", false, "expected a string, got an integer 5"},
      {"copy_to_clipboard", R"({"v":null})", false, "expected a string, got null"},
      {"ack_celebration", R"({"v":[1,2,3]})", true, "[1,2,3]"},
      {"ack_celebration", R"({"v":[1,-2]})", false, "integer -2 is out of range"},
      {"ack_celebration", R"({"v":{}})", false, "expected an array, got an object"},
      {"create_board", R"({"v":{"id":"b1","columns":3}})", true, "\"b1:3\""},
      {"create_board", R"({"v":{"id":"b1"}})", false, "key 'columns' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto r = call(c.command, c.args);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().message);
    if (c.ok) {
      EXPECT_EQ(*r, c.text);
    } else {
      EXPECT_EQ(r.error().message, "invalid args `v` for command `" + std::string(c.command) + "`: " + c.text);
    }
  }
}

// A member the payload repeats, at any depth, fails every argument read with
// one error naming the argument that holds it.
TEST_F(DispatchTest, ARepeatedMemberIsRefusedWhicheverArgumentIsRead) {
  arm("set_card_labels", [](CommandCall c) {
    auto id = c.arg<std::string>("cardId");
    if (!id) return c.reject(id.error());
    auto labels = c.arg<nlohmann::json>("labels");
    if (!labels) return c.reject(labels.error());
    c.resolve(*id + ":" + labels->dump());
  });
  start();
  // Byte positions count from 1 and name the closing quote of the repeated key. In the first
  // payload the second "name" fills bytes 38 to 43, so 43 is reported. Paths are JSON Pointers,
  // where a slash inside a key is written ~1, so x/y shows as x~1y. The first case also blames
  // labels although the arm reads cardId first.
  struct Case {
    const char* args;
    const char* argument;  // nullptr: accepted
    const char* reason;
  } cases[] = {
      {R"({"cardId":"c1","labels":[{"name":"a","name":"b"}]})", "labels",
       R"(duplicate key "name" at "/labels/0/name" (byte 43))"},
      {R"({"cardId":"c1","cardId":"c2","labels":[]})", "cardId", R"(duplicate key "cardId" at "/cardId" (byte 23))"},
      {R"({"cardId":"c1","labels":[{"name":"a"},{"x/y":{"k":1,"k":2}}]})", "labels",
       R"(duplicate key "k" at "/labels/1/x~1y/k" (byte 55))"},
      {R"({"cardId":"c1","labels":[{"name":"a"},{"name":"a"}]})", nullptr, R"("c1:[{\"name\":\"a\"},{\"name\":\"a\"}]")"},
      // Only repeats are new refusals: an integer wider than 64 bits reads as before.
      {R"({"cardId":"c1","labels":[123456789012345678901234]})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = call("set_card_labels", c.args);
    // For accepted payloads reason holds the expected reply, or nullptr when it is enough that the
    // call succeeds.
    if (!c.argument) {
      ASSERT_TRUE(r) << r.error().message;
      if (c.reason) {
        EXPECT_EQ(*r, c.reason);
      }
      continue;
    }
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().message, "invalid args `" + std::string(c.argument) +
                                     "` for command `set_card_labels`: " + c.reason);
  }
  // A payload nested past any real one's depth is no payload: nothing in it is read.
  auto deep = call("set_card_labels",
                   R"({"cardId":"c1","labels":)" + test::nested_arrays(test::kCrashDepth) + "}");
  // cardId is present in this payload, yet it is reported missing, since the refusal for depth
  // discards the whole payload.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message,
            "invalid args `cardId` for command `set_card_labels`: command set_card_labels missing required key cardId");
}

TEST_F(DispatchTest, CallsDroppedByAStoppedRuntimeAreStillAnswered) {
  arm("sync_boards_now", [](CommandCall c) { c.resolve_null(); });
  start();
  // The runtime is stopped while the app still takes calls. The arm would answer null, so the
  // error shows that its task was dropped and that dropping it answered the caller.
  app_->handle().runtime().shutdown();
  EXPECT_EQ(call("sync_boards_now").error().message, "command sync_boards_now ended without an answer");
}

}  // namespace
}  // namespace quelby::commands
