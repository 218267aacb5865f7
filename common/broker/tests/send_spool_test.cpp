/*
 * Checks that messages survive a program's end through a spool file. Each test plays one or more
 * runs: a queue attached to the file takes messages, a consumer withdraws batches and confirms or
 * returns them, and destroying the queue ends the run. A later queue on the same file then shows
 * what was still owed. Other tests damage or hand-write the file, or give it a small bound, and
 * look at what is recovered and which lines are reported.
 */
#include "common/broker/send_spool.h"

#include "common/broker/message_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <filesystem>

#include <fstream>

#include "testing/fake_clock.h"
#include "testing/services.h"

namespace quorvel::common {
namespace {

namespace fs = std::filesystem;

TItemStomp Item(const std::string& body, const std::string& function = "F") {
  return TItemStomp("", "T", "R", function, body);
}

std::vector<std::string> Bodies(const std::vector<TItemStomp>& items) {
  std::vector<std::string> bodies;
  for (const auto& i : items) bodies.push_back(i.MensagemEnviada);
  return bodies;
}

// A send queue over the spool file of a temporary folder; a second run reopens the same file.
class SpooledQueue : public ::testing::Test {
 protected:
  // Opens one run and notes in taken how many messages the file gave back. The line callback
  // captures the fixture, so the queue must not outlive the test.
  std::shared_ptr<StompSendQueue> Run(size_t max_bytes = 1 << 20) {
    auto queue = std::make_shared<StompSendQueue>(1000, clock);
    taken = queue->AttachSpool(std::make_unique<SendSpool>(file, max_bytes, clock),
                               [this](const std::string& line) { lines.push_back(line); });
    return queue;
  }
  // Becomes the consumer without waiting and withdraws up to 1000 messages. They stay unconfirmed
  // until the caller passes the same consumer number to Confirmar.
  std::vector<TItemStomp> TakeAll(StompSendQueue& queue, uint64_t& consumer) {
    consumer = queue.Assumir(platform::Milliseconds{0});
    size_t had = 0;
    return queue.Retirar(consumer, 1000, had);
  }
  std::string FileBytes() {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  testing::FakeClock clock;
  testing::TempFolder folder{"spool"};
  // Initialised from folder, so it must stay declared after it.
  fs::path file = folder.path() / "program.spool";
  size_t taken = 0;
  std::vector<std::string> lines;
};

TEST_F(SpooledQueue, UnconfirmedMessagesGoFirstInTheNextRunInOrderAndOnlyOnce) {
  std::vector<std::string> ids;
  {
    auto queue = Run();
    queue->Adicionar(Item("1"));
    queue->Adicionar(Item("2"));
    // The two messages held so far only in memory are written out now, hence 2.
    EXPECT_EQ(queue->StartSpooling(), 2u);
    queue->Adicionar(Item("3"));  // spooled as it comes while the broker is down
    uint64_t consumer = 0;
    auto batch = TakeAll(*queue, consumer);
    ASSERT_EQ(batch.size(), 3u);
    for (const auto& item : batch) ids.push_back(item.message_id);
    // "1" and "2" go back unconfirmed; "3" was never sent.
  }
  {
    auto queue = Run();
    EXPECT_EQ(taken, 3u);
    queue->Adicionar(Item("new"));
    uint64_t consumer = 0;
    auto batch = TakeAll(*queue, consumer);
    EXPECT_THAT(Bodies(batch), ::testing::ElementsAre("1", "2", "3", "new"));
    // Sent again from the spool, each message keeps the id it first went out with.
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(batch[i].message_id, ids[i]);
    // A new message in a later run must not repeat an id from the earlier one.
    EXPECT_THAT(batch[3].message_id, ::testing::Not(::testing::AnyOfArray(ids)));
    // One confirmation covers the whole batch of four, and with nothing left pending the file
    // shrinks to zero bytes.
    queue->Confirmar(consumer);  // the broker's receipt: done
    EXPECT_EQ(FileBytes(), "");
  }
  auto queue = Run();
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(queue->Tamanho(), 0u);
}

TEST_F(SpooledQueue, FailedSendStartsSpoolingAndOnlyConfirmedBatchesLeaveTheFile) {
  // Declared outside the block because the callbacks keep a reference to it and the queue may call
  // them until it is destroyed.
  std::vector<std::pair<std::string, SendOutcome>> told;
  {
    auto queue = Run();
    for (const char* body : {"a", "b", "c"}) {
      TItemStomp item = Item(body);
      item.on_outcome = [&told, body](SendOutcome o) { told.emplace_back(body, o); };
      queue->Adicionar(std::move(item));
    }
    EXPECT_TRUE(told.empty());  // the broker is not known to be down: memory only
    uint64_t consumer = queue->Assumir(platform::Milliseconds{0});
    size_t had = 0;
    auto first = queue->Retirar(consumer, 1, had);
    // Returning "a" puts it back at the head and starts spooling for the whole queue, so "b" and
    // "c" are told Spooled too although they were never tried.
    queue->Devolver(consumer, std::move(first));  // the send failed
    EXPECT_EQ(told.size(), 3u);
    for (const auto& [body, outcome] : told) EXPECT_EQ(outcome, SendOutcome::Spooled);

    first = queue->Retirar(consumer, 1, had);
    queue->Confirmar(consumer);        // "a" reached the broker
    // Taken but not confirmed, "b" must remain in the file, since nobody knows whether it arrived.
    // The next run therefore starts with "b" and then "c".
    queue->Retirar(consumer, 1, had);  // "b" in flight when the process ends
  }
  auto queue = Run();
  uint64_t consumer = 0;
  EXPECT_THAT(Bodies(TakeAll(*queue, consumer)), ::testing::ElementsAre("b", "c"));
}

TEST_F(SpooledQueue, TornLastRecordIsSkippedWithALine) {
  {
    auto queue = Run();
    queue->StartSpooling();
    queue->Adicionar(Item("first"));
    queue->Adicionar(Item("second"));
  }
  // Losing three bytes leaves the record of "second" incomplete, while "first" before it is whole.
  fs::resize_file(file, fs::file_size(file) - 3);  // the process died inside the last write
  auto queue = Run();
  uint64_t consumer = 0;
  EXPECT_THAT(Bodies(TakeAll(*queue, consumer)), ::testing::ElementsAre("first"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("registro incompleto no fim do spool"));

  // A flipped byte inside a record is caught by its checksum; the records after it still count.
  std::string bytes = EncodeSpoolMessage(1, Item("x")) + EncodeSpoolMessage(2, Item("y")) +
                      EncodeSpoolMessage(3, Item("z"));
  // The middle byte of three like-sized records lies in the second, so "y" is lost and "x" and "z"
  // remain pending.
  bytes[bytes.size() / 2] ^= 0x20;
  const SpoolContents contents = ReadSpool(bytes);
  EXPECT_EQ(contents.pending.size(), 2u);
  ASSERT_EQ(contents.problems.size(), 1u);
  EXPECT_THAT(contents.problems[0], ::testing::HasSubstr("soma de verificação"));
}

TEST_F(SpooledQueue, TheIdIsReadBackAndARecordWithoutOneGetsOneWhenTakenUp) {
  TItemStomp with_id = Item("a");
  with_id.message_id = "abc-7";
  {
    // The file is written by hand because a queued message would already have been given an id.
    // The block closes the stream, which flushes it before the queue opens the file.
    std::ofstream out(file, std::ios::binary);
    out << EncodeSpoolMessage(1, with_id) << EncodeSpoolMessage(2, Item("b"));
  }
  auto queue = Run();
  uint64_t consumer = 0;
  const auto batch = TakeAll(*queue, consumer);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].message_id, "abc-7");
  EXPECT_THAT(batch[1].message_id, ::testing::MatchesRegex("[0-9a-f]{16}-[0-9]+"));
}

TEST_F(SpooledQueue, PastTheBoundTheOldestAreDroppedWithCriticalLines) {
  const std::string device =
      R"({"IDThread":"12","NumeroSerieAVL":"AB000001","Periferico":0,"Mensagem":"[b","CodigoComando":7})";
  TItemStomp sized = Item(device, "Processar");
  sized.message_id = NextMessageId();  // as every queued message has one
  // A little room for ids a digit longer.
  const size_t bound = 2 * EncodeSpoolMessage(1, sized).size() + 8;
  auto queue = Run(bound);
  // Started on an empty queue, so that each message below goes to the file as it is added and
  // counts against the bound.
  queue->StartSpooling();
  SendOutcome dropped{};
  TItemStomp oldest = Item(device, "Processar");
  // Holds the last outcome told, so being spooled first does not hide the later drop.
  oldest.on_outcome = [&](SendOutcome o) { dropped = o; };
  queue->Adicionar(std::move(oldest));
  queue->Adicionar(Item(device, "Processar"));
  // The different function name tells the newest message apart from the two before it. Adding it
  // drops the oldest from memory as well as from the file, leaving two queued.
  queue->Adicionar(Item(device, "Acumular"));
  EXPECT_EQ(queue->Tamanho(), 2u);
  EXPECT_EQ(dropped, SendOutcome::Dropped);
  ASSERT_EQ(lines.size(), 1u);
  // The device fields in the line are read from the JSON body of the dropped message, so the log
  // still says which command was lost.
  EXPECT_EQ(lines[0], fmt::format("Spool cheio ({} bytes): descartada a mensagem Funcao "
                                  "[Processar] Topico [T] NumeroSerie [AB000001] Periferico [0] "
                                  "CodigoComando [7] IDThread [12]",
                                  bound));
  // Ends the first run before the file is reopened. The next run uses the large default bound, so
  // nothing more is dropped while loading.
  queue.reset();
  auto next = Run();
  uint64_t consumer = 0;
  auto batch = TakeAll(*next, consumer);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1].NomeFuncao, "Acumular");
}

}  // namespace
}  // namespace quorvel::common
