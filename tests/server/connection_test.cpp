/*
 * Checks which connection errors deserve a log line and which connections are closed to make room
 * for new ones. WorthLogging runs over a table of error codes. PickEvictable gets slots directly,
 * and ConnectionHub is then given slots of the same type through Track, with callbacks that record
 * an eviction instead of closing anything.
 */
#include "server/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace orlan::server {
namespace {

TEST(WorthLogging, OrdinaryEndsOfAConnectionStayQuiet) {
  namespace error = boost::asio::error;
  namespace http = boost::beast::http;
  const std::pair<boost::system::error_code, bool> cases[] = {
      {{}, false},
      {error::eof, false},
      {error::connection_reset, false},
      {error::broken_pipe, false},
      {error::operation_aborted, false},
      {boost::asio::ssl::error::stream_truncated, false},  // peer closed without close-notify
      {boost::beast::error::timeout, false},
      {http::error::end_of_stream, false},
      {http::error::partial_message, false},
      {error::no_memory, true},
      {error::no_descriptors, true},
      {http::error::bad_version, true},
      {boost::system::error_code(336130315, boost::asio::error::get_ssl_category()), true},  // a TLS protocol error
  };
  for (const auto& [ec, want] : cases) {
    EXPECT_EQ(WorthLogging(ec), want) << ec.message();
  }
}

TEST(PickEvictable, HandshakesFirstThenTheLongestIdleNeverBusy) {
  using Phase = ConnectionSlot::Phase;
  // Slots are told apart by age, so the order in which they are made below matters: idle_old has
  // to come before idle_new.
  auto slot = [](Phase p) { return std::make_shared<ConnectionSlot>(p, boost::asio::ip::tcp::endpoint{}, [] {}); };
  auto idle_old = slot(Phase::kIdle);
  auto idle_new = slot(Phase::kIdle);
  auto busy = slot(Phase::kBusy);
  EXPECT_EQ(PickEvictable({busy.get()}), nullptr);
  EXPECT_EQ(PickEvictable({}), nullptr);
  // The oldest is passed last, so picking by position in the list would fail here.
  EXPECT_EQ(PickEvictable({idle_new.get(), busy.get(), idle_old.get()}), idle_old.get());
  auto handshake = slot(Phase::kHandshake);  // newer than both idle ones, still first
  EXPECT_EQ(PickEvictable({idle_old.get(), handshake.get(), busy.get()}), handshake.get());
  // A busy connection that goes idle again counts from then.
  busy->Set(Phase::kIdle);
  EXPECT_EQ(PickEvictable({busy.get(), idle_new.get()}), idle_new.get());
}

TEST(ConnectionHub, MakeRoomClosesEachChosenConnectionOnce) {
  // The context is never run, so MakeRoom has to call the eviction callback itself for the count
  // below to be right.
  boost::asio::io_context io;
  Routes routes;
  ConnectionHub hub(routes, ServingLimits{}, io.get_executor(), log::Logger{});
  int evicted_idle = 0;
  // The callback only counts and does not untrack, so this slot is still in the hub at the second
  // MakeRoom. The hub has to remember that it was already chosen.
  auto idle = std::make_shared<ConnectionSlot>(ConnectionSlot::Phase::kIdle, boost::asio::ip::tcp::endpoint{},
                                               [&] { ++evicted_idle; });
  auto busy = std::make_shared<ConnectionSlot>(ConnectionSlot::Phase::kBusy, boost::asio::ip::tcp::endpoint{},
                                               [] { ADD_FAILURE() << "a busy connection was evicted"; });
  const auto a = hub.Track([](bool) {}, idle);
  const auto b = hub.Track([](bool) {}, busy);
  hub.Track([](bool) {});  // no slot: never chosen
  EXPECT_TRUE(hub.MakeRoom());
  EXPECT_EQ(evicted_idle, 1);
  EXPECT_FALSE(hub.MakeRoom());  // the idle one is on its way out; the busy one stays
  hub.Untrack(a);
  hub.Untrack(b);
}

}  // namespace
}  // namespace orlan::server
