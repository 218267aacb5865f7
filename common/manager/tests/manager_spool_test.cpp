/*
 * Runs two managers one after the other on the same spool file, to show that messages queued while
 * the broker is down reach the next run ahead of newer ones. The first manager lives in an inner
 * block, so it is gone before the second is built on that file. The result is read straight from
 * the queue handed to the second manager's writer.
 */
#include <gtest/gtest.h>

#include "common/manager/communication_manager.h"
#include "testing/broker/fake_broker_threads.h"
#include "testing/fake_clock.h"
#include "testing/services.h"

namespace quorvel::common {
namespace {

TEST(ManagerSpool, WhatWaitsForADownBrokerOutlivesTheProgramAndGoesFirstNextTime) {
  testing::FakeClock clock;
  testing::TempFolder folder("managerspool");
  BrokerOptions options;
  options.spool_file = (folder.path() / "program.spool").string();
  StartParameters start;
  start.Identificador = "Program";
  {
    auto factory =
        std::make_unique<testing::FakeThreadFactory>(std::make_shared<testing::ThreadEvents>());
    factory->fail = true;  // the broker is down
    CommunicationManager manager(clock, std::move(factory), options);
    // One message goes in before the failed start and one after it, so both ways of queuing
    // without a writer are covered.
    manager.EnviarMensagemServidores("", "T", "F", "1");
    EXPECT_THROW(manager.IniciarGerenciamentoComunicacao(start), std::runtime_error);
    manager.EnviarMensagemServidores("", "T", "F", "2");
  }  // the program stops

  auto factory =
      std::make_unique<testing::FakeThreadFactory>(std::make_shared<testing::ThreadEvents>());
  // The factory moves into the manager, so a reference is kept to reach the writers it makes.
  testing::FakeThreadFactory& threads = *factory;
  CommunicationManager manager(clock, std::move(factory), options);
  // Sent before the start, so "3" has to line up behind the restored "1" and "2".
  manager.EnviarMensagemServidores("", "T", "F", "3");
  manager.IniciarGerenciamentoComunicacao(start);
  ASSERT_EQ(threads.writers.size(), 1u);
  StompSendQueue& queue = *threads.writers[0]->parameters().Queue;
  // Taking from the queue needs the consumer number that Assumir returns; the test stands in for
  // the writer here.
  const uint64_t consumer = queue.Assumir(platform::Milliseconds{0});
  size_t had = 0;
  std::vector<std::string> bodies;
  for (const auto& item : queue.Retirar(consumer, 10, had)) bodies.push_back(item.MensagemEnviada);
  EXPECT_EQ(bodies, (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
}  // namespace quorvel::common
