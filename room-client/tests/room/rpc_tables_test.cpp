/*
 * Exercises the two lookup tables behind RPC: handlers by method name, and calls waiting for an
 * acknowledgement or a response by request id. A waiting call holds the sending half of a oneshot
 * channel, so each test reads the receiving half to see whether the call was completed, failed,
 * dropped or left alone.
 */
#include "room/rpc_tables.h"

#include <gtest/gtest.h>

namespace livekit::room {
namespace {

TEST(RpcServer, HandlersAreFoundByExactName) {
  RpcServer server;
  // The function is empty because only the pointer is compared; it is never called.
  auto h = std::make_shared<std::function<boost::asio::awaitable<RpcResult>(RpcInvocation)>>();
  server.register_method("echo", h);
  EXPECT_EQ(server.find("echo"), h);
  EXPECT_EQ(server.find("Echo"), nullptr);
  server.unregister_method("echo");
  EXPECT_EQ(server.find("echo"), nullptr);
}

TEST(RpcClient, ResponseCompletesOnlyFromTheParticipantCalled) {
  RpcClient client;
  auto [tx, rx] = zorv_rt::oneshot::channel<RpcResult>();
  client.add_pending_response("r1", "bob", std::move(tx));
  // A wrong sender or an unknown id must not use up the entry, otherwise the genuine response two
  // lines below would find nothing.
  EXPECT_FALSE(client.complete_response("r1", "mallory", RpcResult("forged")));
  EXPECT_FALSE(client.complete_response("r2", "bob", RpcResult("x")));
  EXPECT_TRUE(client.complete_response("r1", "bob", RpcResult("ok")));
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), "ok");
  // Completing a call removes it, so a repeated response is reported as unmatched.
  EXPECT_FALSE(client.complete_response("r1", "bob", RpcResult("again")));
}

TEST(RpcClient, LeavingParticipantFailsOnlyItsCalls) {
  RpcClient client;
  auto [ack_tx, ack_rx] = zorv_rt::oneshot::channel<bool>();
  auto [bob_tx, bob_rx] = zorv_rt::oneshot::channel<RpcResult>();
  auto [eve_tx, eve_rx] = zorv_rt::oneshot::channel<RpcResult>();
  client.add_pending_ack("a", "bob", std::move(ack_tx));
  client.add_pending_response("a", "bob", std::move(bob_tx));
  client.add_pending_response("b", "eve", std::move(eve_tx));
  client.fail_participant("bob");
  // An acknowledgement has no error value to deliver, so its sender is simply dropped and the
  // receiver sees a closed channel; the response gets a real error.
  EXPECT_EQ(ack_rx.try_recv().error(), zorv_rt::oneshot::TryRecvError::closed);
  auto bob = bob_rx.try_recv();
  ASSERT_TRUE(bob.has_value());
  EXPECT_EQ(bob->error(), RpcError::built_in(RpcErrorCode::RecipientDisconnected));
  EXPECT_EQ(eve_rx.try_recv().error(), zorv_rt::oneshot::TryRecvError::empty);
  EXPECT_EQ(client.pending_count(), 1u);
  client.fail_all();
  EXPECT_EQ(eve_rx.try_recv()->error().code, 1503u);
  EXPECT_EQ(client.pending_count(), 0u);
}

TEST(RpcClient, AckForUnknownRequestIsReported) {
  RpcClient client;
  EXPECT_FALSE(client.complete_ack("nope"));
  auto [tx, rx] = zorv_rt::oneshot::channel<bool>();
  client.add_pending_ack("x", "bob", std::move(tx));
  // Given the id alone, the acknowledgement is accepted without naming the participant.
  EXPECT_TRUE(client.complete_ack("x"));
  EXPECT_TRUE(rx.try_recv().has_value());
}

TEST(RpcClient, OnlyTheCalleeAcknowledgesAndForgettingRemovesBothEntries) {
  RpcClient client;
  auto [ack_tx, ack_rx] = zorv_rt::oneshot::channel<bool>();
  auto [res_tx, res_rx] = zorv_rt::oneshot::channel<RpcResult>();
  client.add_pending_ack("id", "bob", std::move(ack_tx));
  client.add_pending_response("id", "bob", std::move(res_tx));
  EXPECT_FALSE(client.complete_ack("id", "mallory"));
  EXPECT_FALSE(client.complete_response("id", "mallory", std::string("forged")));
  // Still empty rather than closed: the refused acknowledgement left the sender in place.
  EXPECT_EQ(ack_rx.try_recv().error(), zorv_rt::oneshot::TryRecvError::empty);
  EXPECT_TRUE(client.complete_ack("id", "bob"));
  EXPECT_TRUE(ack_rx.try_recv().has_value());
  // The acknowledgement is already gone, so this drops the response entry. Its receiver sees a
  // closed channel and no result, and a late response finds nothing to complete.
  client.forget("id");
  EXPECT_EQ(client.pending_count(), 0u);
  EXPECT_EQ(res_rx.try_recv().error(), zorv_rt::oneshot::TryRecvError::closed);
  EXPECT_FALSE(client.complete_response("id", "bob", std::string("late")));
}

}  // namespace
}  // namespace livekit::room
