/*
 * Runs StompClient against a FakeStompServer on the port that server reports, and judges each case
 * from both ends: the raw frames the server recorded and what the client returned or threw. The
 * constructor connects, so connect failures come out of it and a built client is ready for use.
 * Sends without a receipt return before the server need have read them, hence the WaitFor calls
 * ahead of each look at its records. Later cases cover how one connection keeps receipts and error
 * reasons that were read before anybody asked for them.
 */
#include "platform/stomp/stomp_client.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "platform/clock/clock.h"
#include "testing/fake_clock.h"
#include "testing/stomp/fake_stomp_server.h"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::FakeStompServer;

// Only the port and the time-out are set; without a login the client sends a bare CONNECT.
StompConnectOptions To(const FakeStompServer& server) {
  StompConnectOptions o;
  o.port = server.port();
  o.connect_timeout = 3000ms;
  return o;
}

TEST(StompClient, ConnectsWithoutLoginAndSendsHeadersInOrder) {
  FakeStompServer server;
  StompClient client(To(server), RealClock());
  EXPECT_TRUE(client.Connected());
  client.Send("/topic/quorvel.B", "{\"x\":\"ç\"}", {{"Sender", "A"}, {"Funcao", ""}});
  // Send asks for no receipt, so its return proves nothing about the server; reading Delivered()
  // without this wait would be a race.
  ASSERT_TRUE(server.WaitForDelivered(1));
  const auto frames = server.Frames();
  // The s suffix keeps the closing NUL in the expected text: 7 letters, 2 newlines and the NUL
  // make 10 bytes. A plain literal would be cut at the NUL and never match.
  EXPECT_EQ(frames[0].raw, "CONNECT\n\n\0"s);
  EXPECT_EQ(server.Delivered()[0].raw,
            "SEND\ndestination:/topic/quorvel.B\nSender:A\nFuncao:\n\n{\"x\":\"ç\"}\0"s);
}

TEST(StompClient, SendsLoginOnlyWhenConfiguredAndFailsOnWrongOne) {
  FakeStompServer server;
  server.SetExpectedLogin("svc", "s3cret");
  auto options = To(server);
  // No login is set yet, so the server refuses and the constructor itself throws.
  EXPECT_THROW(StompClient(options, RealClock()), StompError);
  options.login = "svc";
  options.passcode = "s3cret";
  StompClient client(options, RealClock());
  EXPECT_TRUE(client.Connected());
  // The last CONNECT is the accepted one; the refused attempt came before it on the same server.
  EXPECT_EQ(server.Frames("CONNECT").back().raw, "CONNECT\nlogin:svc\npasscode:s3cret\n\n\0"s);
}

TEST(StompClient, ConnectFailuresHaveClearText) {
  {
    FakeStompServer server;
    server.SetConnectError(true);
    try {
      StompClient client(To(server), RealClock());
      FAIL();
    } catch (const StompError& e) {
      EXPECT_NE(std::string(e.what()).find("connection refused by test"), std::string::npos);
    }
  }
  {
    FakeStompServer server;
    server.SetRefuseConnect(true);
    EXPECT_THROW(StompClient(To(server), RealClock()), StompError);
  }
  {
    int port;
    {
      // The inner scope destroys the server and leaves only its port number, so the connect below
      // meets a port this server no longer serves.
      FakeStompServer gone;
      port = gone.port();
    }
    StompConnectOptions o;
    o.port = port;
    EXPECT_THROW(StompClient(o, RealClock()), StompError);
  }
}

TEST(StompClient, ConnectTimeOutIsMeasuredOnTheClock) {
  FakeStompServer server;
  server.SetConnectDelay(300ms);
  testing::FakeClock clock;
  auto options = To(server);
  // Shorter than the 300 ms the server really takes, so a limit measured on real time would make
  // the constructor throw.
  options.connect_timeout = 100ms;
  // The fake clock does not move, so the slow answer is still in time.
  StompClient client(options, clock);
  EXPECT_TRUE(client.Connected());
}

TEST(StompClient, ReceivesSplitFramesAndReportsErrorAndClose) {
  FakeStompServer server;
  StompClient client(To(server), RealClock());
  client.Subscribe("/topic/quorvel.R");
  // Messages sent before the server has taken in the SUBSCRIBE would prove nothing about it, so
  // the test waits for it first.
  ASSERT_TRUE(server.WaitForSubscriber("/topic/quorvel.R"));
  EXPECT_EQ(server.Frames("SUBSCRIBE")[0].raw,
            "SUBSCRIBE\ndestination:/topic/quorvel.R\nack:auto\n\n\0"s);

  EXPECT_FALSE(client.Receive(50ms).has_value());
  // No NUL yet, so the next Receive times out empty; the bytes up to "fir" must survive that
  // time-out.
  server.SendRaw("MESSAGE\nSender:A\n\nfir");
  EXPECT_FALSE(client.Receive(100ms).has_value());
  // Ends the first frame ("fir" + "st") and brings the whole second one in the same write, so the
  // second Receive may have to be answered from input already buffered.
  server.SendRaw("st\0\nMESSAGE\nSender:B\n\nsecond\0\n"s);
  auto one = client.Receive(2000ms);
  auto two = client.Receive(2000ms);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->body, "first");
  EXPECT_EQ(two->Header("Sender"), "B");
  EXPECT_EQ(two->Header("Missing"), "");

  server.SendRaw("ERROR\nmessage:boom\n\n\0"s);
  try {
    client.Receive(2000ms);
    FAIL();
  } catch (const StompError& e) {
    EXPECT_NE(std::string(e.what()).find("boom"), std::string::npos);
  }
  EXPECT_FALSE(client.Connected());
}

TEST(StompClient, NoticesClosedPeerBeforeSending) {
  FakeStompServer server;
  StompClient client(To(server), RealClock());
  server.DropConnections();
  ASSERT_TRUE(server.WaitUntil([&] { return server.Connections() == 0; }));
  // The server has closed its side; the pause lets the close reach the client's socket, so that
  // Send can notice it before writing.
  std::this_thread::sleep_for(50ms);
  EXPECT_THROW(client.Send("/topic/quorvel.X", "b", {}), StompError);
  EXPECT_FALSE(client.Connected());
  EXPECT_TRUE(server.Delivered().empty());
}

// The broker sends ERROR and closes at once: both arrive before the client looks again, and
// the reason of the ERROR is what the failure carries, not the close.
TEST(StompClient, ErrorFollowedByCloseKeepsItsReason) {
  // The two passes differ in who meets the ERROR first: Connected() in the first, Send in the
  // second.
  for (bool by_send : {false, true}) {
    FakeStompServer server;
    StompClient client(To(server), RealClock());
    server.SendRaw("ERROR\nmessage:quota exceeded\n\n\0"s);
    server.DropConnections();
    ASSERT_TRUE(server.WaitUntil([&] { return server.Connections() == 0; }));
    if (by_send) {
      try {
        client.Send("/topic/quorvel.X", "b", {});
        ADD_FAILURE() << "sent on a closed connection";
      } catch (const StompError& e) {
        EXPECT_NE(std::string(e.what()).find("quota exceeded"), std::string::npos) << e.what();
      }
    }
    EXPECT_FALSE(client.Connected());
    EXPECT_NE(client.last_error().find("quota exceeded"), std::string::npos)
        << client.last_error();
  }
}

TEST(StompClient, ReceiveStopsOnRequest) {
  FakeStompServer server;
  // This clock stands still, so the 60000 ms cannot run out on it and the stop request has to end
  // the wait.
  testing::FakeClock clock;
  StompClient client(To(server), clock);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  EXPECT_FALSE(client.Receive(60000ms, stop.get_token()).has_value());
  // A std::thread destroyed while still joinable terminates the process; the check above is an
  // EXPECT, so that its failure still reaches this join.
  stopper.join();
}

TEST(StompClient, ReceiptConfirmsSend) {
  FakeStompServer server;
  StompClient client(To(server), RealClock());
  client.SendWithReceipt("SEND", {{"destination", "/topic/quorvel.X"}}, "b", 2000ms);
  // No WaitForDelivered is needed: the receipt already proves that the server handled the frame.
  EXPECT_EQ(server.Delivered().size(), 1u);
  server.FailNextSends(1);
  EXPECT_THROW(client.SendWithReceipt("SEND", {{"destination", "/topic/quorvel.X"}}, "c", 2000ms),
               StompError);
}

TEST(StompClient, PipelinedReceiptsAreKeptUntilAwaitedInAnyOrder) {
  FakeStompServer server;
  StompClient client(To(server), RealClock());
  const std::string first = client.NextReceiptId();
  const std::string second = client.NextReceiptId();
  ASSERT_NE(first, second);
  std::string frames;
  // The header views point into `first` and `second`, which must stay alive until the frames are
  // encoded.
  const StompHeaderView a[] = {{"destination", "/topic/quorvel.X"}, {"receipt", first}};
  const StompHeaderView b[] = {{"destination", "/topic/quorvel.X"}, {"receipt", second}};
  AppendStompFrame(frames, "SEND", a, "1");
  AppendStompFrame(frames, "SEND", b, "2");
  client.WriteEncoded(frames);
  // The first receipt is read while waiting for the second and must not be lost; one taken in
  // by a connection check must not be lost either.
  ASSERT_TRUE(server.WaitForDelivered(2));
  EXPECT_TRUE(client.Connected());
  client.AwaitReceipt(second, 2000ms);
  client.AwaitReceipt(first, 2000ms);
  // Awaiting a receipt uses it up, so a second wait for the same id finds nothing and fails after
  // its 200 ms.
  EXPECT_THROW(client.AwaitReceipt(first, 200ms), StompError);
}

// A descriptor alone: always ready to sleep, nothing to tell afterwards.
class FdWake final : public StompWake {
 public:
  // The descriptor is borrowed: the test that opened it also closes it.
  explicit FdWake(int fd) : fd_(fd) {}
  int Fd() const override { return fd_; }
  bool Sleeping() override { return true; }
  void Awake(bool) override {}

 private:
  int fd_;
};

TEST(StompClient, ReceiptWaitEndsAtTheWakeOrTheTimeOutWithoutFailing) {
  FakeStompServer server;
  StompClient client(To(server), RealClock());
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(wake_fd, 0);
  FdWake wake(wake_fd);
  // This id goes into no frame, so no receipt for it can arrive.
  const std::string never = client.NextReceiptId();
  // Woken: the wait ends at once, the connection stays up.
  const uint64_t one = 1;
  ASSERT_EQ(::write(wake_fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  EXPECT_FALSE(client.AwaitReceiptOrWake(never, 10000ms, wake));
  // Not woken, no receipt: the time-out ends it, the connection still stays up.
  uint64_t count = 0;
  // An eventfd stays readable until its counter is read. Without this read the next wait would end
  // at the old wake and not at its time-out.
  ASSERT_EQ(::read(wake_fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_FALSE(client.AwaitReceiptOrWake(never, 20ms, wake));
  EXPECT_TRUE(client.Connected());
  // A receipt that comes is reported.
  const std::string id = client.NextReceiptId();
  std::string frames;
  const StompHeaderView h[] = {{"destination", "/topic/quorvel.X"}, {"receipt", id}};
  AppendStompFrame(frames, "SEND", h, "1");
  client.WriteEncoded(frames);
  ASSERT_TRUE(server.WaitForDelivered(1));
  EXPECT_TRUE(client.AwaitReceiptOrWake(id, 10000ms, wake));
  // A closed connection still fails the wait.
  server.DropConnections();
  EXPECT_THROW(client.AwaitReceiptOrWake(never, 10000ms, wake), StompError);
  ::close(wake_fd);
}

TEST(StompClient, ReceiptReadTogetherWithAnErrorStillConfirmsItsSend) {
  // Read while waiting for the receipt, and read by a connection check before the wait.
  for (const bool checked_first : {false, true}) {
    SCOPED_TRACE(checked_first ? "connection check first" : "wait only");
    FakeStompServer server;
    StompClient client(To(server), RealClock());
    const std::string confirmed = client.NextReceiptId();
    // Both frames go out in one write, the receipt ahead of the ERROR, so the client can read them
    // together.
    server.SendRaw("RECEIPT\nreceipt-id:" + confirmed + "\n\n\0ERROR\nmessage:refused\n\n\0"s);
    if (checked_first) {
      // Connected() turns false once the ERROR was read, and by then the receipt ahead of it was
      // read too.
      ASSERT_TRUE(server.WaitUntil([&] { return !client.Connected(); }));
    }
    EXPECT_NO_THROW(client.AwaitReceipt(confirmed, 2000ms));
    // The kept receipt covers its own id only; a fresh id meets the failed connection.
    EXPECT_THROW(client.AwaitReceipt(client.NextReceiptId(), 2000ms), StompError);
  }
}

}  // namespace
}  // namespace quorvel::platform
