/*
 * Tests the connection's state machine by applying each input to each starting state. A table
 * lists the accepted pairs with their results; a pair that is not in it must be refused and leave
 * the state as it was. States and inputs can both own a transport, so the checks compare pointers
 * to follow each stream: held by the new state, handed back, or returned with the refused input.
 * The streams are detached ones, with no server behind them.
 */
#include "client/lifecycle.h"

#include <gtest/gtest.h>

#include "client/signal_stream.h"

using namespace livekit::signal_client;
using S = SignalLifecycleStateKind;
using I = SignalLifecycleInputKind;

namespace {

// A starting state: its kind and whether it holds a transport.
struct Start {
  S kind;
  bool with_transport;
};

// One row of the table: a start and an input, then the expected result. For example, Connected
// with Reconnect becomes Reconnecting without a transport, and the old stream is handed back to
// the caller.
struct Step {
  Start from;
  I input;
  bool accepted;
  S to;
  bool to_transport;  // the state holds a transport afterwards
  bool handed_back;   // the old state's transport came back
};

SignalLifecycleState make(Start s) {
  SignalLifecycleState st;
  st.kind = s.kind;
  if (s.with_transport) st.transport = SignalStream::detached_for_testing();
  return st;
}

SignalLifecycleInput input(I kind) {
  // These two inputs deliver a newly opened stream; the others carry none.
  if (kind == I::ConnectComplete || kind == I::ReconnectComplete)
    return SignalLifecycleInput(kind, SignalStream::detached_for_testing());
  return SignalLifecycleInput(kind);
}

// Reconnecting appears twice because its transport decides what it accepts. Without one it takes
// ReconnectComplete, which stores the new stream but stays in Reconnecting; only with one does
// Reconnected lead to Connected.
const Start kConnecting{S::Connecting, false}, kConnected{S::Connected, true}, kReconnectingNone{S::Reconnecting, false},
    kReconnectingSome{S::Reconnecting, true}, kOffline{S::Offline, false}, kDisconnecting{S::Disconnecting, false},
    kClosed{S::Closed, false};

// Every accepted pair; every other pair is refused.
const Step kAccepted[] = {
    {kConnecting, I::ConnectComplete, true, S::Connected, true, false},
    {kConnecting, I::ConnectFailed, true, S::Closed, false, false},
    {kConnected, I::Reconnect, true, S::Reconnecting, false, true},
    {kConnected, I::TransportFailed, true, S::Offline, false, true},
    {kConnected, I::Close, true, S::Disconnecting, false, true},
    {kReconnectingNone, I::ReconnectComplete, true, S::Reconnecting, true, false},
    {kReconnectingNone, I::ReconnectFailed, true, S::Offline, false, false},
    {kReconnectingNone, I::Close, true, S::Disconnecting, false, false},
    {kReconnectingSome, I::Reconnected, true, S::Connected, true, false},
    {kReconnectingSome, I::ReconnectFailed, true, S::Offline, false, true},
    {kReconnectingSome, I::TransportFailed, true, S::Offline, false, true},
    {kReconnectingSome, I::Close, true, S::Disconnecting, false, true},
    {kOffline, I::Reconnect, true, S::Reconnecting, false, false},
    {kOffline, I::Close, true, S::Disconnecting, false, false},
    {kDisconnecting, I::CloseComplete, true, S::Closed, false, false},
    {kClosed, I::Reconnect, true, S::Reconnecting, false, false},
};

}  // namespace

TEST(SignalLifecycleTest, FullTransitionTable) {
  const Start starts[] = {kConnecting, kConnected, kReconnectingNone, kReconnectingSome, kOffline, kDisconnecting, kClosed};
  int accepted_count = 0;
  for (Start from : starts) {
    // Counts through the enumerators, so CloseComplete has to remain the last: an input placed
    // after it would go untested.
    for (int i = 0; i <= static_cast<int>(I::CloseComplete); ++i) {
      I in = static_cast<I>(i);
      // Stays null for a pair that must be refused.
      const Step* expected = nullptr;
      for (auto& s : kAccepted)
        if (s.from.kind == from.kind && s.from.with_transport == from.with_transport && s.input == in) expected = &s;

      SignalLifecycleState st = make(from);
      // Noted before apply changes the state and takes over the input. The pointers are used for
      // comparison only and never dereferenced.
      SignalStream* before = st.transport.get();
      SignalLifecycleInput inp = input(in);
      SignalStream* carried = inp.transport.get();
      // Also built before apply, so a failure message names the pair as it was at the start.
      std::string where = debug_text(st) + " + " + debug_text(inp);
      auto out = SignalLifecycle::apply(st, std::move(inp));

      if (!expected) {
        EXPECT_FALSE(out.accepted) << where;
        EXPECT_EQ(st.kind, from.kind) << where;
        EXPECT_EQ(st.transport.get(), before) << where;
        ASSERT_TRUE(out.refused.has_value()) << where;
        EXPECT_EQ(out.refused->kind, in) << where;
        EXPECT_EQ(out.refused->transport.get(), carried) << where << ": a refused input hands its transport back";
        EXPECT_EQ(out.handed_back, nullptr) << where;
        continue;
      }
      ++accepted_count;
      EXPECT_TRUE(out.accepted) << where;
      EXPECT_FALSE(out.refused.has_value()) << where;
      EXPECT_EQ(st.kind, expected->to) << where;
      EXPECT_EQ(st.transport != nullptr, expected->to_transport) << where;
      // A stream brought by the input must be the one now held. Without one, a state that still
      // holds a transport must have kept the old one, as Reconnected does.
      if (carried) {
        EXPECT_EQ(st.transport.get(), carried) << where << ": the new transport is held";
      } else if (expected->to_transport) {
        EXPECT_EQ(st.transport.get(), before) << where;
      }
      // Handing back gives the caller the very stream the state held before; otherwise nothing
      // comes back.
      EXPECT_EQ(out.handed_back.get(), expected->handed_back ? before : nullptr) << where;
    }
  }
  // The table has 16 rows. A row whose start is not in the list above would never be matched, and
  // this count reveals it.
  EXPECT_EQ(accepted_count, 16);
}

// A new state begins as Connecting. In Reconnecting the text also tells whether a transport is
// present, which its kind alone leaves open.
TEST(SignalLifecycleTest, DebugTexts) {
  SignalLifecycleState st;
  EXPECT_EQ(debug_text(st), "Connecting");
  st.kind = S::Reconnecting;
  EXPECT_EQ(debug_text(st), "Reconnecting(None)");
  st.transport = SignalStream::detached_for_testing();
  EXPECT_EQ(debug_text(st), "Reconnecting(Some(SignalStream))");
  st.kind = S::Connected;
  EXPECT_EQ(debug_text(st), "Connected(SignalStream)");
  EXPECT_EQ(debug_text(input(I::ConnectComplete)), "ConnectComplete(SignalStream)");
  EXPECT_EQ(debug_text(input(I::ReconnectComplete)), "ReconnectComplete(SignalStream)");
  EXPECT_EQ(debug_text(input(I::TransportFailed)), "TransportFailed");
}
