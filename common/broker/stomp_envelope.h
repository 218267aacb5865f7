#pragma once
// The conventions of every broker message: connection record, topic names, headers, the
// reader's message identifier and the send time written in the header "DataHoraEnvio".
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"
#include "platform/clock/date_time.h"

namespace quorvel::common {

class TQuorvelLogger;

struct TConfigServidoresStomp {
  std::string IdentificadorDestinatario;
  std::string Ip;
  std::string Aplicacao;
  int Porta = 0;
  int TempoEspera = 0;

  friend bool operator==(const TConfigServidoresStomp&, const TConfigServidoresStomp&) = default;
};

inline constexpr std::string_view kPrefixoTopico = "/topic/quorvel.";

inline constexpr std::string_view kHeaderSender = "Sender";
inline constexpr std::string_view kHeaderFuncao = "Funcao";
inline constexpr std::string_view kHeaderReceiver = "Receiver";
inline constexpr std::string_view kHeaderTopicoResposta = "TopicoResposta";
inline constexpr std::string_view kHeaderDataHoraEnvio = "DataHoraEnvio";

// ConstantesFarrowind: broker names of the per-technology device servers.
inline constexpr std::array<std::string_view, 7> kServidoresDispositivos = {
    "AvlVelmira",  "CanVelmira",    "MifareVelmira", "APCVelmira",
    "RfidVelmira", "SerialVelmira", "TecladoVelmira"};

// "/topic/quorvel." + topic name.
std::string TopicoCompleto(std::string_view topico);

// A message is for this reader unless it names another receiver; case counts.
bool MensagemParaMim(std::string_view receiver_header, std::string_view proprio_nome);

// "MM/DD hh:nn:ss.zzz NNNN" with the hour padded by a blank (" 4") and the counter mod 10000.
std::string FormatarIdentificadorMensagem(const platform::DateParts& quando, uint32_t contador);
// The same written over `out`, which keeps its memory.
void FormatarIdentificadorMensagem(const platform::DateParts& quando, uint32_t contador,
                                   std::string& out);

// "dd.mm.yyyy hh:nn:ss.zzz"
std::string FormatarDataHoraEnvio(const platform::DateParts& quando);

// The local date-time written in "DataHoraEnvio"; the current time (or the part read so far) when
// the text cannot be read, with the log lines the reader writes for it.
platform::TDateTime DataHoraParaDateTime(std::string_view texto, platform::Clock& clock,
                                         TQuorvelLogger& log);

}  // namespace quorvel::common
