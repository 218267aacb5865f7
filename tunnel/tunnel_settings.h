#pragma once
// The tunnel's settings, as read from "<program>.dat" (see settings_file.h), and the time scale
// that lets tests run the minute-long rules fast.
#include <chrono>
#include <string>

#include "platform/clock/date_time.h"

namespace quorvel::tunnel {

inline constexpr int kDefaultPort = 739;
inline constexpr int kDefaultDeltaTimeOutPing = 10;
inline constexpr int kDefaultTimeOutResposta = 2;
inline constexpr const char* kDefaultStringComandosBuffer = "5B61; 5B5C; 5B40";
inline constexpr int kDefaultDelayBuffer = 500;
inline constexpr int kDefaultSegundosMaximoEspera = 2400;
inline constexpr int kDefaultTimeOutLeituraSegundos = 60;
inline constexpr int kDefaultMaximoConexoes = 99999;
// Device messages waiting for the servers above which the tunnel stops reading from the devices,
// and below which it reads again.
inline constexpr int kDefaultReadPauseAbove = 50'000;
inline constexpr int kDefaultReadResumeBelow = 25'000;
// The device-login password the devices are built with; a deployment may set its own.
inline constexpr const char* kDefaultSenhaLoginDispositivo = "TNLVLMR1";

struct TunnelSettings {
  int Port = kDefaultPort;
  int DeltaTimeOutPing = kDefaultDeltaTimeOutPing;  // minutes
  int TimeOutResposta = kDefaultTimeOutResposta;    // minutes
  bool DesconectAoReceberMsgmZerada = false;
  std::string StringComandosBuffer = kDefaultStringComandosBuffer;
  int DelayBuffer = kDefaultDelayBuffer;  // milliseconds
  platform::TDateTime InicioHorarioVerao;
  platform::TDateTime FimHorarioVerao;
  int SegundosMaximoEspera = kDefaultSegundosMaximoEspera;
  // Device login password (8 characters), never logged.
  std::string SenhaLoginDispositivo = kDefaultSenhaLoginDispositivo;
  // Longest wait for the rest of a frame once its first byte arrived, and for the first frame
  // of a new connection.
  int TimeOutLeituraSegundos = kDefaultTimeOutLeituraSegundos;
  int MaximoConexoes = kDefaultMaximoConexoes;
  int ReadPauseAbove = kDefaultReadPauseAbove;
  int ReadResumeBelow = kDefaultReadResumeBelow;  // below ReadPauseAbove
};

// Durations of the connection rules, measured on the program's clock. Production keeps the
// real values.
struct TunnelTiming {
  std::chrono::milliseconds minute{60'000};   // one "minute" of the silence and answer rules
  std::chrono::milliseconds second{1'000};    // one "second" of the read time-outs
  std::chrono::milliseconds pause{100};       // the 100 ms pauses of the login
  std::chrono::milliseconds relay_pause{50};  // pause before an answer is relayed
  std::chrono::milliseconds older_connection_wait{30'000};  // login waits for the older connection
  // Longest wait for the device connections to close on their own when the program stops.
  std::chrono::milliseconds close_on_stop{5'000};
  // Longest real wait before the connection timers read the clock again (see ClockTimerQueue).
  std::chrono::milliseconds clock_poll{1'000};
};

}  // namespace quorvel::tunnel
