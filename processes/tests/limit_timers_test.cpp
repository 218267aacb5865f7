// Limit timers on the fake clock: the limit and its text, the end event that stops a timer and
// the ones that do not, expiry into the expired list, a failed pass putting its alarms back, and
// one scheduler thread for any number of timers.
#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>

#include "processes/alarms/alarm_timers.h"
#include "testing/fake_clock.h"
#include "testing/wait.h"

namespace quorvel::processes {
namespace {

using platform::Milliseconds;
using platform::TDateTime;
using std::chrono::minutes;

constexpr int kEndEvent = 77;  // the relation event that ends the limit

// Builds an alarm configuration whose fixed limit is given as a fraction of a day, so 0.5 / 24
// means 30 minutes and 1.0 / 1440 one minute. Its single end event is kEndEvent. The priority
// decides the status of the expired alarm: 1 gives "P" and 0 gives "S" in the expiry test below.
TConfigAlarme LimitConfig(double limite_dias, int prioridade = 1) {
  ConfigRow row;
  row.Codigo = 40;
  row.IdEvento = "S1";
  row.Evento = "Porta aberta";
  row.Descricao = "Porta aberta demais";
  row.NivelUsuario = 2;
  row.Prioridade = prioridade;
  row.LimiteFixo = true;
  row.LimiteValor = limite_dias;
  row.NotificarAoValidar = true;
  row.TextoAoValidar = "Feche a porta";
  TEventoRelacao end;
  end.CodigoValor = kEndEvent;
  row.EventosRelacao.push_back(end);
  return TConfigAlarme(row);
}

// Only the device and the time vary between calls; the vehicle code stays 12. Timers of one test
// therefore differ by device, which is what the end-event and ordering checks rely on.
TVeiculoRegra Vehicle(int device, TDateTime when) {
  TVeiculoRegra v("CAM-12", "UNIT-12", "ABC1D23", 12, device, 5, 3, 9, -23.55, -46.63, when, false,
                  false);
  // These two are set after construction and come back in the expired alarm as NumeroSerie and
  // CodigoOS.
  v.fNumeroSerieMobile = "TERM-12";
  v.fOS = "OS-7";
  return v;
}

// Linux shows one directory per thread under /proc/self/task, so the entries other than "." and
// ".." are the live threads. If the directory cannot be opened the result is 0, and the comparison
// with before + 1 then fails instead of passing unnoticed.
int ThreadsOfProcess() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

class LimitTimersTest : public ::testing::Test {
 protected:
  const TDateTime start_ = TDateTime::FromParts({2026, 12, 17, 10, 0, 0, 0});
  // Must stay declared before timers_, which keeps a pointer to it: members are destroyed in
  // reverse order, so the clock outlives the timers.
  testing::FakeClock clock_;
  AlarmTimers timers_{AlarmTimers::Wiring{&clock_, nullptr, nullptr, {}}};
};

// A day has 86400 seconds, so 1/16 of a day is 5400 s, or 01h30m. The 25-hour case shows that
// hours do not wrap at 24, and the 0.4-second case that a limit below one second becomes 0.
TEST(LimitTimerTextTest, LimitInSecondsAndAsHoursAndMinutes) {
  struct Case {
    double days;
    int seconds;
    const char* text;
  } cases[] = {{1.0 / 16, 5400, "01h30m"}, {0.5 / 24, 1800, "00h30m"},
               {25.0 / 24, 90000, "25h00m"}, {0.4 / 86400, 0, "00h00m"}};
  for (const auto& c : cases) {
    TTimerAlarme timer(1, c.days, LimitConfig(c.days), Vehicle(200, TDateTime()), 3);
    EXPECT_EQ(timer.TempoSegundos(), c.seconds) << c.text;
    EXPECT_EQ(FormatarTempoLimite(timer.TempoSegundos()), c.text);
  }
}

TEST_F(LimitTimersTest, AnEndEventInsideTheLimitStopsTheTimerAndNoAlarmIsRaised) {
  const TConfigAlarme config = LimitConfig(0.5 / 24);
  timers_.IniciarTimerVeiculo(8, 3, Vehicle(200, start_), config);
  ASSERT_EQ(timers_.TotalTimers(), 1u);

  clock_.Advance(minutes(10));
  const TDateTime ten = TDateTime::FromParts({2026, 12, 17, 10, 10, 0, 0});
  // Both calls are near misses: each matches the timer in one respect, event or device, and
  // differs in the other. A timer stops only when the two agree.
  timers_.FinalizarTimerVeiculo(Vehicle(201, ten), kEndEvent);  // another device
  timers_.FinalizarTimerVeiculo(Vehicle(200, ten), kEndEvent + 1);  // not its end event
  EXPECT_EQ(timers_.TotalTimers(), 1u);
  timers_.FinalizarTimerVeiculo(Vehicle(200, ten), kEndEvent);
  EXPECT_EQ(timers_.TotalTimers(), 0u);

  // Forty minutes have now passed, beyond the 30-minute limit. Without this step a timer that was
  // merely hidden from the count could still expire later.
  clock_.Advance(minutes(30));
  EXPECT_EQ(timers_.ExpireDue(), 0);
  EXPECT_EQ(timers_.PendingExpired(), 0u);
}

// The two timers share vehicle, device and alarm code and differ only in priority, so the counts
// of two also show that equal timers are not merged. Nothing is due at 29 minutes, and both are at
// 31.
TEST_F(LimitTimersTest, AnExpiredTimerLeavesTheListAndItsAlarmWaitsForTheAlarmThread) {
  timers_.IniciarTimerVeiculo(8, 3, Vehicle(200, start_), LimitConfig(0.5 / 24));
  timers_.IniciarTimerVeiculo(8, 3, Vehicle(200, start_), LimitConfig(0.5 / 24, 0));
  clock_.Advance(minutes(29));
  EXPECT_EQ(timers_.ExpireDue(), 0);
  clock_.Advance(minutes(2));
  EXPECT_EQ(timers_.ExpireDue(), 2);
  EXPECT_EQ(timers_.TotalTimers(), 0u) << "expired timers are freed at once";

  // The end event after the limit stops nothing.
  timers_.FinalizarTimerVeiculo(Vehicle(200, TDateTime::FromParts({2026, 12, 17, 10, 31, 0, 0})),
                                kEndEvent);
  // Taking the list also empties it, as the last check of the test confirms. The entries come in
  // the order in which the timers were started.
  auto expired = timers_.TakeExpired();
  ASSERT_EQ(expired.size(), 2u);
  const auto& a = expired[0].Alarme.Get();
  EXPECT_EQ(a.CodigoVeiculo, 12);
  EXPECT_EQ(a.CodigoDispositivo, 200);
  EXPECT_EQ(a.CodigoEmpresa, 8);
  EXPECT_EQ(a.CodigoOperacao, 3);
  EXPECT_EQ(a.CodigoAlarmeEvento, 40);
  // Degrees are kept as whole millionths: -23.55 becomes -23550000.
  EXPECT_EQ(a.Latitude, -23550000);
  EXPECT_EQ(a.Longitude, -46630000);
  // The alarm carries the time of the vehicle event that started the timer, not the moment of
  // expiry 31 minutes later.
  EXPECT_EQ(a.DataHora, start_);
  EXPECT_EQ(a.DataHora_Original, start_);
  EXPECT_EQ(a.CodigoOS, "OS-7");
  EXPECT_EQ(a.IdentificadorEvento, "S1");
  EXPECT_EQ(a.NivelAcesso, 2);
  EXPECT_EQ(a.Status, "P");
  EXPECT_EQ(expired[0].NumeroSerie, "TERM-12") << "the collector terminal's serial";
  EXPECT_EQ(expired[0].CodigoVisor, 5);
  EXPECT_TRUE(expired[0].Notificar);
  EXPECT_EQ(expired[0].TextoAlerta, "Feche a porta");
  EXPECT_EQ(expired[1].Alarme->Status, "S") << "neither sent nor kept";
  EXPECT_EQ(timers_.PendingExpired(), 0u);
}

TEST_F(LimitTimersTest, AlarmsOfAFailedPassGoBackAheadOfLaterOnes) {
  timers_.IniciarTimerVeiculo(8, 3, Vehicle(200, start_), LimitConfig(1.0 / 1440));
  // The advance equals the one-minute limit exactly, and that is enough for the timer to be due.
  clock_.Advance(minutes(1));
  timers_.ExpireDue();
  auto taken = timers_.TakeExpired();
  ASSERT_EQ(taken.size(), 1u);

  timers_.IniciarTimerVeiculo(8, 3, Vehicle(201, start_), LimitConfig(1.0 / 1440));
  clock_.Advance(minutes(1));
  timers_.ExpireDue();
  // Restoring happens after device 201 has expired. Appending would give 201, 200; the older alarm
  // has to come out first.
  timers_.RestoreExpired(std::move(taken));  // the insert failed and was rolled back

  auto again = timers_.TakeExpired();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].Alarme->CodigoDispositivo, 200);
  EXPECT_EQ(again[1].Alarme->CodigoDispositivo, 201);
}

// Covers both sources of a limit, the fixed value and the SLA time, each being zero. No timer may
// be left in the list in either case.
TEST_F(LimitTimersTest, AZeroLimitThatTheConfigurationRequiresStartsNoTimer) {
  timers_.IniciarTimerVeiculo(8, 3, Vehicle(200, start_), LimitConfig(0));
  ConfigRow sla;
  sla.Codigo = 41;
  sla.LimiteSLA = true;
  timers_.IniciarTimerVeiculo(8, 3, Vehicle(200, start_), TConfigAlarme(sla));  // TempoSLA 0
  EXPECT_EQ(timers_.TotalTimers(), 0u);
}

TEST_F(LimitTimersTest, TenThousandTimersRunOnOneSchedulerThread) {
  // Counted before Start so that the scheduler thread is the only expected difference.
  const int before = ThreadsOfProcess();
  timers_.Start();
  const TConfigAlarme config = LimitConfig(1.0 / 24);
  for (int i = 0; i < 10'000; ++i)
    timers_.IniciarTimerVeiculo(8, 3, Vehicle(1000 + i, start_), config);
  EXPECT_EQ(timers_.TotalTimers(), 10'000u);
  EXPECT_EQ(ThreadsOfProcess(), before + 1);

  // ExpireDue is not called here: the scheduler thread has to notice the clock itself, hence the
  // wait. Stop must have ended that thread by the time it returns, because the count is read
  // straight afterwards.
  clock_.Advance(minutes(61));
  EXPECT_TRUE(testing::WaitUntil([&] { return timers_.PendingExpired() == 10'000u; }));
  EXPECT_EQ(timers_.TotalTimers(), 0u);
  timers_.Stop();
  EXPECT_EQ(ThreadsOfProcess(), before);
}

}  // namespace
}  // namespace quorvel::processes
