#pragma once
// What every streaming session holds besides its own flags: the writer
// queue and the pending audio, the two channels the reader fills, and the
// writer and reader threads. Starting the threads, closing and joining them
// within a bound, and the release that leaves them to end by themselves
// are the same for every provider.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/channel.h"
#include "core/result.h"
#include "core/thread.h"
#include "stt_cloud/stream_writer.h"
#include "stt_cloud/streaming_link.h"

namespace quelby::stt_cloud {

template <class Final, class Meta>
struct SessionLink {
  SessionLink(std::uint32_t sample_rate, const WriterTexts& writer_texts, std::chrono::milliseconds bound)
      : queue(std::make_shared<WriterQueue>()),
        finals(std::make_shared<core::Channel<Final>>()),
        meta(std::make_shared<core::Channel<Meta>>()),
        sender(queue, sample_rate, writer_texts),
        join_bound(bound) {}

  // Released: the writer sends what is queued and ends; the reader ends
  // with the server's answer or the connection. Nobody waits for them.
  ~SessionLink() {
    queue->close();
    if (writer.joinable()) core::reap_when_done(std::move(writer));
    if (reader.joinable()) core::reap_when_done(std::move(reader));
  }
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;

  // The writer, then the reader thread `reader_name` running
  // body(finals, meta, socket, receive_timeout, stop). Errors read
  // "spawn <name> thread: <system error>".
  template <class Body>
  core::Status start(const std::shared_ptr<StreamSocket>& socket, std::string_view reader_name,
                     std::chrono::milliseconds receive_timeout, Body body) {
    auto w = spawn_streaming_writer(queue, socket, sender.texts());
    if (!w) return core::fail(w.error());
    writer = std::move(*w);
    auto r = core::try_spawn_with_stack(
        std::string(reader_name), 0,
        [f = finals, m = meta, sock = socket, receive_timeout, body = std::move(body)](std::stop_token st) mutable {
          body(std::move(f), std::move(m), std::move(sock), receive_timeout, st);
        });
    if (!r) return core::fail(r.error().kind, fmt::format("spawn {} thread: {}", reader_name, r.error().message));
    reader = std::move(*r);
    return core::ok();
  }

  struct Closing {
    std::optional<Meta> meta;
    bool reader_ended = false;  // the reader ended without them
  };
  // The pending audio and `controls` (a writer that has gone is ignored),
  // then the wait for the reader's closing figures.
  Closing end_stream(std::initializer_list<std::string_view> controls, std::chrono::milliseconds wait) {
    (void)sender.flush_pending_audio();
    for (auto text : controls) (void)sender.put(WriterMsg::control(std::string(text)));
    auto got = poll_channel(*meta, wait, {}, "");
    if (!got) return Closing{std::nullopt, true};
    return Closing{std::move(*got), false};
  }

  // The close frame, then both threads joined (a late one goes to the
  // reaper); the queues are closed and finals still waiting dropped.
  void close_and_join(std::string_view target) {
    (void)sender.put(WriterMsg::close());
    join_or_reap(writer, join_bound, target);
    join_or_reap(reader, join_bound, target);
    queue->close();
    finals->close();
    while (finals->try_recv()) {
    }
  }

  std::shared_ptr<WriterQueue> queue;
  std::shared_ptr<core::Channel<Final>> finals;
  std::shared_ptr<core::Channel<Meta>> meta;
  AudioSender sender;
  core::StackThread writer;
  core::StackThread reader;
  std::chrono::milliseconds join_bound;
};

}  // namespace quelby::stt_cloud
