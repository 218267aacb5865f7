#pragma once
// What a logged-in connection does when no byte arrived within its ping time-out.
namespace quorvel::tunnel {

enum class SilenceAction { KeepWaiting, DisconnectPing, DisconnectCommandAnswer };

// `contador_timeout` is the count after this time-out was added.
inline SilenceAction DecideOnSilence(int contador_timeout, bool fechando, bool aguardando_resposta,
                                     int time_out_comando) {
  if (contador_timeout == 1 || fechando) return SilenceAction::DisconnectPing;
  if (aguardando_resposta && time_out_comando < contador_timeout / 2)
    return SilenceAction::DisconnectCommandAnswer;
  return SilenceAction::KeepWaiting;
}

}  // namespace quorvel::tunnel
