/*
 * Turns the terminal's binary messages into named requests for other servers. Processar accepts a
 * message that starts with '[' and passes its second byte to Dispatch, which picks a handler. The
 * handler reads fields by position, packs them with ArraysToString and posts them through Send.
 * Answers split over several packets go another way: AcumularBaixaMacros and Acumular find or
 * create a command thread and give it the packet. The collaborators and optional hooks live in s_,
 * and a hook is tested before it is called. Exceptions end in the log, so a malformed message does
 * not reach the caller as an error.
 */
#include "keyboard/terminal/tunel_mq.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "common/manager/message_body.h"
#include "keyboard/bytes/byte_utils.h"
#include "keyboard/control/command_thread.h"

namespace quorvel::keyboard {

namespace Mobile = contracts::Mobile_Intf;
namespace Tarnwell = contracts::Tarnwell_Intf;
using common::ArraysToString;
using common::TLogLevel;

namespace {

std::string Hex(std::string_view bytes) { return StringParaHexa(bytes); }

// Serves only the debug line of InformarStatus. The date inside a request is passed to
// ArraysToString as a TDateTime, so changing this layout does not change what is sent.
std::string FormatDateTime(platform::TDateTime value) {
  const platform::DateParts p = value.ToParts();
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", p.day, p.month, p.year, p.hour,
                     p.minute, p.second);
}

// "hh:nn:ss.zzz"
std::string TimeOfDay(platform::SystemTime t) {
  const auto p = platform::LocalParts(t);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", p.hour, p.minute, p.second, p.millisecond);
}

// Lenient on purpose of logging: parsing stops at the first character that is not a digit, and
// text without leading digits or beyond 64 bits gives 0. The cast keeps the low 32 bits, so
// "4294967297" becomes 1. Only the trace line in Processar uses the result.
uint32_t IdThread(const std::string& text) {
  uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return static_cast<uint32_t>(value);
}

}  // namespace

// Built once per message, so that the fields a reader fills from `now` agree with each other. The
// two log functions capture this object, which means a context must not be kept longer than the
// TdmTunelMQ that made it.
ReaderContext TdmTunelMQ::Context(const std::string& serial) const {
  ReaderContext context;
  context.serial = serial;
  context.now = platform::TDateTime::FromLocal(s_.clock.Now());
  context.fuso = s_.fuso;
  context.log = [this](const std::string& line) {
    s_.log.Adicionar(line, false, TLogLevel::stWarning);
  };
  context.debug = [this](const std::string& line) {
    s_.log.Adicionar(line, false, TLogLevel::stDebug);
  };
  return context;
}

void TdmTunelMQ::Send(const std::string& receiver, const std::string& funcao,
                      const std::string& body) {
  s_.broker.EnviarMensagemServidores("", receiver, funcao, body);
}

void TdmTunelMQ::Debug(const std::string& line) { s_.log.Adicionar(line, false, TLogLevel::stDebug); }

// Must be called before the vehicle lookup. The deadline does not limit or interrupt the lookup;
// it is only compared with the clock afterwards, in NaoIdentificado, to tell a slow search from
// one that simply found nothing. Without a time_out_db function the allowance is 60000 ms.
platform::SystemTime TdmTunelMQ::Prazo(const std::string& label) {
  const platform::SystemTime prazo =
      s_.clock.Now() + (s_.time_out_db ? s_.time_out_db() : platform::Milliseconds(60000));
  Debug(fmt::format("{}.Buscando veículo - Baixa macros [TempoTimeout: {}]", label,
                    TimeOfDay(prazo)));
  return prazo;
}

// Chooses the wording by the clock at the moment of the call: past `prazo` the failure is logged
// as a timeout, otherwise as a vehicle not found, with the expected deadline. It should therefore
// run straight after the lookup, since later work would push the clock over the deadline.
void TdmTunelMQ::NaoIdentificado(const std::string& place, const std::string& serial,
                                 platform::SystemTime prazo) {
  const std::string line =
      s_.clock.Now() > prazo
          ? fmt::format(" * * * * {} Veículo [{}] não identificado por TimeOut [\"{}\"]", place,
                        serial, TimeOfDay(prazo))
          : fmt::format(" * * * * {} Veículo [{}] não identificado!! - TimeOut Esperado[\"{}\"]",
                        place, serial, TimeOfDay(prazo));
  s_.log.Adicionar(line, false, TLogLevel::stError);
}

void TdmTunelMQ::Processar(const std::string& id_thread, const std::string& serial,
                           const std::string& message, const std::string& tunel_origem) {
  Debug(fmt::format("Processar({:08x}, {}, {})", IdThread(id_thread), serial, Hex(message)));
  // Two bytes are the minimum, because the type is read from index 1. Shorter messages and those
  // without the start mark are dropped after the trace line above, with no warning.
  if (message.size() <= 1 || message[0] != '[') return;
  try {
    // The cast to uint8_t matters where char is signed: without it a type byte such as 144 would
    // arrive as a negative number. The catch below covers what the handlers let through, for
    // example a status header that InformarStatusNovo cannot read.
    Dispatch(static_cast<uint8_t>(message[1]), serial, message, tunel_origem);
  } catch (const std::exception& e) {
    s_.log.AdicionarErroCritico(e, "TTunelDispositivo.Processar", false);
  }
}

void TdmTunelMQ::Dispatch(uint8_t type, const std::string& serial, const std::string& message,
                          const std::string& tunel) {
  // Type 1 is accepted in silence, whereas an unknown type leaves a warning. Types 32 and 66 do
  // nothing when their setting is off, also without a log line. Types that share a handler are
  // told apart inside it only for 35, 144 and 208, which is why AcumularBaixaMacros takes the
  // type.
  switch (type) {
    case 1:
      return;
    case 3:
      if (s_.enviar_arvore_macros) s_.enviar_arvore_macros(serial, tunel);
      return;
    case 10:
      return InformarStatus(serial, message);
    case 26:
      return InformarStatusNovo(type, serial, tunel, message);
    case 32:
      if (s_.envio_automatico) ProcessarSincronizacaoMacros(serial, message);
      return;
    case 33:
      return ProcessarMacros(serial, tunel, message);
    case 34:
      return ProcessarConsulta(serial, message);
    case 35:
    case 144:
    case 208:
      return AcumularBaixaMacros(type, serial, message);
    case 49:
    case 50:
      return ReceberRuroVuri(serial, message);
    case 64:
    case 94:
      return CadastrarLocalizacao(serial, message);
    case 66:
      if (s_.calibracao_manual) CalibrarHodometro(serial, message);
      return;
    case 92:
      return EscreverMensagem(serial, message);
    case 97:
      return ReceberAlarme(serial, message);
    case 113:
      return ProcessarMacro(serial, message);
    case 116:
      return ProcessarCalibracaoHorimetro(serial, message);
    case 136:
      return ProcessarLoginRFID(serial, message);
    case 154:
      return LoginTeclado(serial, message);
    default:
      s_.log.Adicionar(fmt::format("Mensagem não processada [{}] [{}]", serial, type), false,
                       TLogLevel::stWarning);
  }
}

// Decides between the two outcomes of InformarStatus. False means the CRC check is requested; true
// with baixa2 set means a new "Baixa Macros 2" command. True with baixa2 clear sends neither. The
// result is true only for an identified vehicle with valid codes, an accepted version key and a
// packet number different from the stored one.
bool TdmTunelMQ::ValidarBaixa(const std::string& serial, const TerminalBytes& m, bool& baixa2) {
  baixa2 = false;
  const std::string label = fmt::format("TdmTunelMQ.InformarStatus[{}]", serial);
  const platform::SystemTime prazo = Prazo(label);
  const auto veiculo = s_.identificar_veiculo ? s_.identificar_veiculo(serial) : std::nullopt;
  if (!veiculo) {
    NaoIdentificado("<TdmTunelMQ.InformarStatus.BaixaMacros>", serial, prazo);
    return false;
  }
  Debug(fmt::format("{}.Validando baixa - Veiculo.Versao_Fw_Key = {}", label,
                    veiculo->Versao_FW_KEY));
  // A code of -1 in either field rejects the record even though the lookup returned one, so the
  // caller falls back to the CRC request.
  if (veiculo->CodigoVeiculo == -1 || veiculo->CodigoDispositivo == -1) return false;
  std::string key = veiculo->Versao_FW_KEY;
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The version number is characters 5 and 6 of the key, and both must be digits. "XXXG34A" gives
  // 34. A short key, or one like "XXXGA1B", gives 0 and so takes the branch for 33 and below,
  // where the text comparison decides.
  int n = 0;
  if (key.size() >= 6) {
    const std::string digits = key.substr(4, 2);
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) n = 0;
  }
  const int pacote = m.Byte(4);
  if (n <= 33) {
    // Up to five characters from the fourth on are compared as text, not as a number. "XXXG02K1"
    // gives "G02K1", which is not below "G02K", so it passes; "XXXG02A1" gives "G02A1" and is
    // refused. A key of three characters or fewer gives empty text, which sorts first and is
    // refused too.
    const std::string five = key.size() > 3 ? key.substr(3, 5) : std::string();
    if (five < "G02K") return false;
    baixa2 = true;
    Debug(fmt::format("{}.Id sequencial macro 2 - Banco [{}] Pacote [{}]", label,
                      veiculo->IDPacote, pacote));
  } else {
    Debug(fmt::format("{}.Id sequencial macro 1 - Banco [{}] Pacote [{}]", label,
                      veiculo->IDPacote, pacote));
  }
  // An equal number means this packet is the one already stored for the vehicle, so no new command
  // is wanted and the caller asks for the CRC check instead.
  return pacote != veiculo->IDPacote;
}

void TdmTunelMQ::InformarStatus(const std::string& serial, const std::string& message) {
  try {
    const TerminalBytes m(message);
    const ReaderContext context = Context(serial);
    platform::TDateTime gmt;
    // Byte 3 says whether the message carries a date. The mask drops the top bit of the day byte,
    // so 0x8F is read as day 15. Bytes that form no date do not stop the message: the server's
    // time plus 3 hours stands in for GMT, with a warning.
    if (m.Byte(3) != 0) {
      const int d = m.Byte(11) & 0x7F, mo = m.Byte(12), y = m.Byte(13), h = m.Byte(14),
                mi = m.Byte(15), s = m.Byte(16);
      if (auto value = DataHoraTerminal(d, mo, y, h, mi, s)) {
        gmt = *value;
      } else {
        s_.log.Adicionar(fmt::format("TdmTunelMQ.InformarStatus[{}].Erro conversão DataHoraGMT - "
                                     "usada data do servidor - {}",
                                     serial, TextoConversao(d, mo, y, h, mi, s)),
                         false, TLogLevel::stWarning);
        gmt = AddHours(context.now, 3);
      }
    } else {
      // Without a date, GMT comes from the server's local time and the zone at a fixed point,
      // 15.77 south and 47.77 west in micro-degrees. The offset is subtracted: with a zone of -3,
      // 10:00 local becomes 13:00 GMT. Without a zone function the offset is 0.
      const int fuso = s_.fuso ? s_.fuso(serial, -15770000, -47770000, context.now, 15) : 0;
      gmt = AddHours(context.now, -fuso);
    }
    bool baixa2 = false;
    if (!ValidarBaixa(serial, m, baixa2)) {
      // The CRC may be absent from a short message and then goes out as 0, while the bytes read
      // earlier with Byte are required and would end the handler.
      const int crc = static_cast<int>(m.IntegerOr0(9, 2));
      Debug("Quebra CRC do pacote");
      Debug(fmt::format("Envia MacrosVerificarCRCCG - CRC do Pacote para CG: {} - {}", crc,
                        FormatDateTime(gmt)));
      Send("Tarnwell", "MacrosVerificarCRCCG",
           ArraysToString({"NumeroSerie", "IdentificadorDispositivo", "Tecnologia", "CodigoCRC",
                           "DataHoraGMT"},
                          {serial, "10", "10", crc, gmt}, {}, {}, false));
    } else if (baixa2) {
      Debug("Inserir Baixa Macros 2");
      Send("Tarnwell", "InserirComandoMacros2",
           ArraysToString({"NumeroSerie", "NumeroSerieMobile", "IdentificadorDispositivo",
                           "IdentificadorTecnologia", "Descricao", "TunelOrigem", "IDPacote"},
                          {serial, serial, "10", "10", "Baixa Macros 2 - Status", "00",
                           static_cast<int32_t>(m.Byte(4))},
                          {}, {}, false));
    }
  } catch (const std::exception& e) {
    s_.log.AdicionarErroCritico(e, fmt::format("TdmTunelMQ.InformarStatus[{}]", serial), false);
  }
}

void TdmTunelMQ::InformarStatusNovo(uint8_t, const std::string& serial, const std::string& tunel,
                                    const std::string& message) {
  const std::string label = fmt::format("TdmTunelMQ.InformarStatus - Novo [{}]", serial);
  const TerminalBytes m(message);
  Mobile::TMobile header;
  // Read outside the steps because all of them depend on it. If it throws, nothing is sent and the
  // error reaches the catch in Processar.
  const StatusHeader status = LerCabecalhoStatus(Context(serial), m, header);
  // Runs each request in its own try block, so a failure in one is logged under its name and the
  // next still goes out. The status selects them: 0 sends the command, the CRC check and the table
  // request; 1 the first two; 3 the last two; other values the CRC check alone.
  auto step = [&](const char* name, const std::function<void()>& body) {
    try {
      body();
    } catch (const std::exception& e) {
      s_.log.AdicionarErroCritico(e, fmt::format("{}.{}", label, name), false);
    }
  };
  if (status.status == 0 || status.status == 1)
    step("InserirComandoMacros2", [&] {
      Debug(label + ".Inserir Baixa Macros 2");
      Send("Tarnwell", "InserirComandoMacros2",
           ArraysToString({"NumeroSerie", "NumeroSerieMobile", "IdentificadorDispositivo",
                           "IdentificadorTecnologia", "Descricao", "TunelOrigem", "IDPacote"},
                          {serial, serial, "10", "10", "Baixa Macros 2 - Status", "00",
                           header.IDPacote},
                          {}, {}, false));
    });
  step("MacrosVerificarCRCCG", [&] {
    Debug(fmt::format("{}.Envia MacrosVerificarCRCCG - CRC do Pacote para CG: {}", label,
                      status.crc_tabelas));
    Send("Tarnwell", "MacrosVerificarCRCCG",
         ArraysToString({"NumeroSerie", "IdentificadorDispositivo", "Tecnologia", "CodigoCRC",
                         "DataHoraGMT"},
                        {serial, "10", "10", static_cast<int32_t>(status.crc_tabelas),
                         header.DataHoraGMT},
                        {}, {}, false));
  });
  if (status.status == 0 || status.status == 3)
    step("InformarDadosMacro", [&] {
      Debug(label + ".Solicitando recomposição de tabela dinâmica");
      // Same request as in ProcessarMacros, but with TipoBaixa true and only the header data. No
      // form body is read here, because this message just reports a status.
      Send("Tarnwell", "InformarDadosMacro",
           ArraysToString({"Dispositivo", "Tecnologia", "TipoBaixa", "TunelOrigem"},
                          {"10", "10", true, tunel}, {"ListaDados"}, {&header}, false));
    });
  if (s_.envio_automatico)
    step("ProcessarSincronizacaoMacros", [&] {
      Debug(label + ".Verifica versão árvore");
      ProcessarSincronizacaoMacros(serial, message);
    });
}

void TdmTunelMQ::ProcessarSincronizacaoMacros(const std::string& serial,
                                              const std::string& message) {
  const std::string label = fmt::format("ProcessarSincronizacaoMacros[{}]", serial);
  try {
    const TerminalBytes m(message);
    Debug(fmt::format("{}: (Mensagem {})", label, Hex(message.substr(0, 2))));
    Debug(label + ": Ler Cabeçalho");
    Mobile::TMobile header;
    size_t cursor = 0;
    // The returned flag is not tested, unlike in ProcessarMacros: a date outside the window does
    // not hold back this request, which carries only the tree version and the CRC. A header that
    // throws does stop it.
    LerCabecalhoMacros(Context(serial), m, header, cursor);
    Debug(fmt::format("{}: Versão = {} - CRC = {}", label, header.VersaoArvore, header.CRC));
    Send("DBClient", "EnviarMacro",
         ArraysToString({"Origem", "Dispositivo", "Versao", "CRC"},
                        {"stavrik.ProcessarSincronizacaoMacros", serial, header.VersaoArvore,
                         header.CRC},
                        {}, {}, false));
  } catch (const std::exception& e) {
    s_.log.AdicionarErroCritico(e, label, false);
  }
}

void TdmTunelMQ::ProcessarMacros(const std::string& serial, const std::string& tunel,
                                 const std::string& message) {
  const std::string label = fmt::format("TTunelDispositivo.ProcessarMacros[{}]", serial);
  try {
    // While a download command exists for this serial number, a form that arrives is dropped with
    // a warning rather than forwarded. The test comes before any parsing, so a malformed message
    // is not reported in that case.
    if (s_.comando_baixa && s_.comando_baixa(serial)) {
      s_.log.Adicionar(label + " - Existe um comando de baixa pendente!", false,
                       TLogLevel::stWarning);
      return;
    }
    Debug(fmt::format("{} - Mensagem[{}]", label, Hex(message)));
    const TerminalBytes m(message);
    Mobile::TMobile mobile;
    size_t cursor = 0;
    // `cursor` is an output: the header reader sets it to the first byte of the form, and
    // LerFormulario starts there. Continuing after a refusal would read the form with a header
    // that is not valid, so the handler stops and logs the failure.
    if (!LerCabecalhoMacros(Context(serial), m, mobile, cursor)) {
      s_.log.AdicionarErroCritico(
          std::runtime_error("Falha na quebra do cabeçalho da macro. Pacote não processado!"),
          label, false);
      return;
    }
    mobile.NumeroSerieAVL = serial;
    LerFormulario(m, cursor, mobile);
    Debug(fmt::format("{} - Cabecalho - Qtde de Campos: {}", label,
                      mobile.GetListaCampos().Count()));
    Debug(label + " - Enviando Mensagem TWL");
    Send("Tarnwell", "InformarDadosMacro",
         ArraysToString({"Dispositivo", "Tecnologia", "TipoBaixa", "TunelOrigem"},
                        {"10", "10", false, tunel}, {"ListaDados"}, {&mobile}, false));
  } catch (const std::exception& e) {
    s_.log.AdicionarErroCritico(e, label, false);
  }
}

void TdmTunelMQ::ProcessarConsulta(const std::string& serial, const std::string& message) {
  const std::string label = fmt::format("TTunelDispositivo.ProcessarConsulta[{}]", serial);
  try {
    Debug(fmt::format("{} - Mensagem[{}]", label, Hex(message)));
    const TerminalBytes m(message);
    Mobile::TMobile mobile;
    size_t cursor = 0;
    // A header refused for its date leaves no place to read the query from.
    if (!LerCabecalhoMacros(Context(serial), m, mobile, cursor)) return;
    mobile.NumeroSerieAVL = serial;
    LerConsulta(m, cursor, mobile);
    Debug(fmt::format("{} - Cabecalho - Qtde de Campos: {}", label,
                      mobile.GetListaCampos().Count()));
    Debug(label + " - Enviando Mensagem TWL");
    Send("Tarnwell", "ConsultaMacros",
         ArraysToString({"Dispositivo", "Tecnologia"}, {"10", "10"}, {"ListaDados"}, {&mobile},
                        false));
  } catch (const std::exception& e) {
    s_.log.AdicionarErroCritico(e, label, false);
  }
}

void TdmTunelMQ::ProcessarMacro(const std::string& serial, const std::string& message) {
  const std::string label = fmt::format("TTunelDispositivo.ProcessarMacro[{}]", serial);
  try {
    Tarnwell::ListaFuncoes funcoes;
    // The functions are read before the vehicle is looked up, so a malformed message is reported
    // as such even when the serial number is unknown. Nothing is sent until both have succeeded.
    LerFuncoesMacro(Context(serial), TerminalBytes(message), funcoes);
    const platform::SystemTime prazo = Prazo(label);
    const auto veiculo = s_.identificar_veiculo ? s_.identificar_veiculo(serial) : std::nullopt;
    if (!veiculo) {
      NaoIdentificado("<TdmTunelMQ.ProcessarMacro>", serial, prazo);
      return;
    }
    // Used in the log line only. In this handler the version does not decide whether the macros
    // are sent; finding the vehicle does.
    std::string key = veiculo->Versao_FW_KEY.size() >= 6 ? veiculo->Versao_FW_KEY.substr(4, 2)
                                                         : std::string();
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    Debug(fmt::format("{} - Veiculo [{}] - Versão[Fw_Key={}]: {}", label, veiculo->NumeroSerie,
                      key, veiculo->CodigoVeiculo));
    Send("Tarnwell", "InserirBaixaMacros",
         ArraysToString({"NumeroSerie", "IdentificadorDispositivo", "Tecnologia", "TipoBaixa"},
                        {serial, "10", "10", false}, {"Macros"}, {&funcoes}, false));
    Debug(label + " - Fim");
  } catch (const std::exception& e) {
    s_.log.AdicionarErroCritico(e, label, false);
  }
}

void TdmTunelMQ::AcumularBaixaMacros(uint8_t type, const std::string& serial,
                                     const std::string& message) {
  const std::string label = fmt::format("AcumularMacros[{}]", serial);
  try {
    const TerminalBytes m(message);
    // Byte 3 is the sequence, then come the packet number and the total in two bytes each, high
    // byte first: 00 03 00 0A means packet 3 of 10. The data start at byte 8 and are copied, since
    // From returns a view into the message.
    const int sq = m.Byte(3);
    const int atual = static_cast<int>(m.Integer(4, 2));
    const int total = static_cast<int>(m.Integer(6, 2));
    const std::string dados(m.From(8));
    Debug(label + ".Procurar comando");
    // Shared by the existing and the newly created command, so both get the same values. Each
    // caller returns straight after it, which keeps the packet from also being logged as having no
    // command.
    auto accumulate = [&](const std::shared_ptr<TThreadProcessador>& thread) {
      Debug(fmt::format("{}.AcumularBaixaMacros (NS={}, Sq={}, PcAt={}, PcTt={}, Dados={})", label,
                        serial, sq, atual, total, Hex(dados)));
      if (s_.acumular_macros) s_.acumular_macros(thread, sq, dados, serial, total, atual);
    };
    if (auto thread = s_.comando_baixa ? s_.comando_baixa(serial) : nullptr) {
      accumulate(thread);
      return;
    }
    // A command is created only on a replicated serial number, for sequence 0 and types 35 or 144.
    // Type 208 can only continue an existing command. Anything else without a thread is dropped
    // with the warning at the end.
    if (s_.esta_replicado && s_.esta_replicado(serial) && sq == 0 && (type == 35 || type == 144)) {
      Debug(label + ".Thread Não Existe - Criando Nova");
      // Type 144 opens command "280" and type 35 opens "359". The hook's result is not used, so
      // the thread is fetched again with the same command code, 0, and serial number. If it is not
      // found, the packet falls through to the warning.
      if (s_.criar_comando) s_.criar_comando(0, serial, type == 144 ? "280" : "359", "10", "00");
      if (auto thread = s_.existe_comando ? s_.existe_comando(0, serial) : nullptr) {
        accumulate(thread);
        return;
      }
    }
    s_.log.Adicionar(fmt::format("{}.Comando não encontrado: Sq={}, PcAt={}, PcTt={}", label, sq,
                                 atual, total),
                     false, TLogLevel::stWarning);
  } catch (const std::exception& e) {
    s_.log.AdicionarErroCritico(e, label, false);
  }
}

void TdmTunelMQ::LoginTeclado(const std::string& serial, const std::string& message) {
  std::string label = fmt::format("LoginTeclado[{}]", serial);
  try {
    const Tarnwell::TLoginTeclado login =
        LerLoginTeclado(TerminalBytes(message), [&](const char* campo) {
          // The reader names the fields as it goes and the label follows, so an exception is
          // logged with the last field announced. For this the label is declared outside the try
          // block.
          label = fmt::format("LoginTeclado[{}].{}", serial, campo);
          Debug(label);
        });
    Send("Tarnwell", "LoginTeclado",
         ArraysToString({"NumeroSerie", "Tecnologia"}, {serial, "10"}, {"Info_Login"}, {&login},
                        false));
  } catch (const std::exception& e) {
    s_.log.AdicionarErroCritico(e, label, false);
  }
}

void TdmTunelMQ::ProcessarLoginRFID(const std::string& serial, const std::string& message) {
  Debug("TTunelDispositivo.ProcessarLoginRFID: " + serial);
  try {
    const TerminalBytes m(message);
    // Two fixed fields of 8 bytes, at 3 to 10 and 11 to 18, converted to UTF-8 and then trimmed so
    // that padding does not become part of the version or the serial.
    const std::string versao = Trim(TextOfBytes(m.Text(3, 8)));
    const std::string rfid = Trim(TextOfBytes(m.Text(11, 8)));
    Send("Tarnwell", "RFIDAtualizarVersaoFirmware",
         ArraysToString({"NumeroSerie", "Versao", "Serial", "OrigemRFID"},
                        {serial, versao, rfid, false}, {}, {}, false));
  } catch (const std::exception& e) {
    s_.log.AdicionarErroCritico(e, "ProcessarLoginRFID", false);
  }
}

void TdmTunelMQ::CadastrarLocalizacao(const std::string& serial, const std::string& message) {
  Debug(fmt::format("CadastrarLocalizacao ({})", serial));
  try {
    const NamedLocation location = LerLocalizacao(Context(serial), TerminalBytes(message));
    // One zero coordinate is enough to refuse the point. The message goes to the log in
    // hexadecimal, and nothing is sent.
    if (location.ponto.Latitude == 0 || location.ponto.Longitude == 0) {
      s_.log.Adicionar(fmt::format("Mensagem do AVL {} não foi adicionada por possuir pontos "
                                   "zerados! » {}",
                                   serial, Hex(message)),
                       false, TLogLevel::stWarning);
      return;
    }
    Send("Tarnwell", "CadastrarLocalizacao",
         ArraysToString({"NumeroSerie", "Tecnologia", "CodigoCliente", "Descricao"},
                        {serial, "10", location.codigo_cliente, location.descricao},
                        {"PontoAVL"}, {&location.ponto}, false));
  } catch (const std::exception& e) {
    s_.log.Adicionar(fmt::format("Erro : {}", e.what()), false, TLogLevel::stError);
  }
}

void TdmTunelMQ::ReceberAlarme(const std::string& serial, const std::string& message) {
  Debug(fmt::format("ReceberAlarme({})", serial));
  try {
    const TerminalBytes m(message);
    Tarnwell::TLocalizacaoAVLS posicao;
    LerPosicaoCompacta(Context(serial), m, 1, posicao);
    // The event is sent as decimal text, so byte 0x1F becomes "31". Byte 20 is required, but byte
    // 21 is optional: the size test avoids the error of reading past the end, and a 20-byte
    // message sends empty additional information.
    const std::string evento = std::to_string(m.Byte(20));
    const std::string informacao = m.Size() >= 21 ? std::to_string(m.Byte(21)) : std::string();
    Send("Tarnwell", "InserirEvento",
         ArraysToString({"NumeroSerie", "Tecnologia", "IdentificadorDispositivo",
                         "IdentificadorEvento", "InformacaoAdicional"},
                        {serial, "10", "10", evento, informacao}, {"Posicao"}, {&posicao}, false));
  } catch (const std::exception& e) {
    s_.log.AdicionarErroCritico(e, "ReceberAlarme", false);
  }
}

void TdmTunelMQ::CalibrarHodometro(const std::string& serial, const std::string& message) {
  const std::string label = fmt::format("CalibrarHodometro[{}]", serial);
  try {
    const TerminalBytes m(message);
    const ReaderContext context = Context(serial);
    const int d = m.Byte(4), mo = m.Byte(5), y = m.Byte(6), h = m.Byte(7), mi = m.Byte(8),
              s = m.Byte(9);
    platform::TDateTime gmt = context.now;
    // Year 0 skips the conversion and its warning, leaving the server's time in place. A year that
    // is present but gives no valid date is logged and replaced by the server's time plus 3 hours.
    if (y != 0) {
      if (auto value = DataHoraTerminal(d, mo, y, h, mi, s)) {
        gmt = *value;
      } else {
        s_.log.Adicionar(fmt::format("ProcessarPontoEstatisticoParcial[{}].Erro conversão "
                                     "DataHoraGMT - usada data do servidor - {}",
                                     serial, TextoConversao(d, mo, y, h, mi, s)),
                         false, TLogLevel::stWarning);
        gmt = AddHours(context.now, 3);
      }
    }
    // Longitude comes before latitude in the message, while the zone function and the request take
    // latitude first. Keep the names and positions paired when editing.
    const int32_t longitude = m.Coordinate(10);
    const int32_t latitude = m.Coordinate(14);
    const int32_t hodometro = static_cast<int32_t>(m.Integer(18, 4));
    const size_t n = m.Byte(22);
    std::string km_text = m.Text(23, n);
    std::replace(km_text.begin(), km_text.end(), ',', '.');
    int32_t km = 0;
    const std::string km_trimmed = Trim(km_text);
    const auto [ptr, ec] =
        std::from_chars(km_trimmed.data(), km_trimmed.data() + km_trimmed.size(), km);
    // The whole trimmed text must be one integer. "120" is accepted; "12,5" becomes "12.5",
    // parsing stops at the dot and the message is refused. Nothing has been sent by then, so a bad
    // value leaves no partial calibration.
    if (km_trimmed.empty() || ec != std::errc() || ptr != km_trimmed.data() + km_trimmed.size())
      throw std::runtime_error(fmt::format("'{}' não é um valor inteiro válido", km_text));
    // Needs the coordinates and the moment read above. The zone is added to `gmt`, so DataHora
    // goes out in the time of the place: 13:00 with a zone of -3 is sent as 10:00.
    const int fuso = s_.fuso ? s_.fuso(serial, latitude, longitude, gmt, 0) : 0;
    Send("Tarnwell", "CalibrarHodometro",
         ArraysToString({"NumeroSerie", "DataHora", "Latitude", "Longitude", "HodometroAcumulado",
                         "KM", "IdentificadorDispositivo", "Tecnologia"},
                        {serial, AddHours(gmt, fuso), latitude, longitude, hodometro, km, "00",
                         "10"},
                        {}, {}, false));
  } catch (const std::exception& e) {
    s_.log.AdicionarErroCritico(e, label, false);
  }
}

void TdmTunelMQ::ProcessarCalibracaoHorimetro(const std::string& serial,
                                              const std::string& message) {
  try {
    const TerminalBytes m(message);
    const std::string equipamento = m.Byte(4) == 0 ? "00" : "12";
    // The three-byte value is multiplied by 60 in 64 bits before the cast. 00 01 2C is 300 and is
    // sent as 18000. The largest value, 16777215, gives 1006632900, which still fits 32 bits.
    const int32_t horimetro = static_cast<int32_t>(m.Integer(5, 3) * 60);
    const int32_t hodometro = static_cast<int32_t>(m.Integer(9, 4));
    Send("Tarnwell", "CalibracaoHodometro",
         ArraysToString({"NumeroSerie", "Equipamento", "Horimetro", "Hodometro"},
                        {serial, equipamento, horimetro, hodometro}, {}, {}, false));
  } catch (const std::exception& e) {
    s_.log.AdicionarErroCritico(e, fmt::format("ProcessarCalibracaoHorimetro[{}]", serial), false);
  }
}

void TdmTunelMQ::EscreverMensagem(const std::string& serial, const std::string& message) {
  Debug(fmt::format("EscreverMensagem({})", serial));
  try {
    const TerminalBytes m(message);
    // A zero in byte 3 means nothing is recorded, and the handler leaves without a log line.
    // Otherwise everything from byte 4 to the end is the text, converted to UTF-8.
    if (m.Byte(3) == 0) return;
    Send("Tarnwell", "AdicionarMensagemHistorico",
         ArraysToString({"NumeroSerie", "Tecnologia", "CodigoUsuario", "Origem", "Mensagem",
                         "ResultadoComando"},
                        {serial, "10", int32_t{0}, "M", TextOfBytes(m.From(4)), "S"}, {}, {},
                        false));
  } catch (const std::exception& e) {
    s_.log.AdicionarErroCritico(e, "EscreverMensagem", false);
  }
}

void TdmTunelMQ::ReceberRuroVuri(const std::string& serial, const std::string& message) {
  try {
    EnviarLinhaPassageiros(s_.passenger, message);
  } catch (const std::exception& e) {
    // The exception is wrapped to put the serial number in the logged text, because the passenger
    // line receives only the message and its errors may not name the terminal.
    s_.log.AdicionarErroCritico(
        std::runtime_error(fmt::format("[{}] {}", serial, e.what())), "ReceberRuroVuri", false);
  }
}

void TdmTunelMQ::Acumular(const std::string& serial, int periferico, int codigo_comando,
                          const std::string& message, const std::string& informacao,
                          const std::string& tunel_origem) {
  std::string step = "Descartar o Cabeçalho de Resposta";
  // Captures `step` by reference and builds the text when called, so the catch block reports the
  // step reached at the moment of failure, for example "Acumular[123, 10, 5].VerificaInfo".
  auto label = [&] {
    return fmt::format("Acumular[{}, {}, {}].{}", serial, periferico, codigo_comando, step);
  };
  try {
    const std::string dados = DadosAcumular(message);
    step = "VerificaInfo";
    const PacketNumber packet = LerInformacao(informacao);
    step = "ExisteComando";
    auto thread = s_.existe_comando ? s_.existe_comando(codigo_comando, serial) : nullptr;
    if (thread) {
      step = "AcumularBaixaHistorico";
      if (s_.acumular) s_.acumular(codigo_comando, thread, packet.atual, packet.total, dados, serial);
      // The progress notice goes out only for a positive command code and a thread whose user is
      // neither 0 nor 100. It follows the accumulation, so an exception there prevents the notice.
      if (codigo_comando > 0 && thread->CodigoUsuario != 0 && thread->CodigoUsuario != 100) {
        Debug("AcumularRemoto(CodigoComando, Dados, Informacao) - " + informacao);
        Send("DBClient", "Acumular",
             ArraysToString({"CodigoComandosDispositivos", "Informacao"},
                            {int32_t{codigo_comando}, informacao}, {}, {}, false));
      }
      return;
    }
    step = "Thread Não Existe";
    // A message too short to hold a type gives 0, which matches neither accepted type, so no
    // command is created for it.
    const uint8_t type = message.size() >= 2 ? static_cast<uint8_t>(message[1]) : 0;
    // Much like AcumularBaixaMacros, but the new command takes the caller's code, peripheral and
    // tunnel in place of fixed values, and no sequence number is tested. A packet that meets no
    // condition is dropped without a log line, and a new command sends no progress notice.
    if (s_.esta_replicado && s_.esta_replicado(serial) && (type == 35 || type == 144)) {
      if (s_.criar_comando)
        s_.criar_comando(codigo_comando, serial, type == 144 ? "280" : "359",
                         std::to_string(periferico), tunel_origem);
      thread = s_.existe_comando ? s_.existe_comando(codigo_comando, serial) : nullptr;
      if (thread && s_.acumular) {
        step = "AcumularBaixaHistorico";
        s_.acumular(codigo_comando, thread, packet.atual, packet.total, dados, serial);
      }
    }
  } catch (const std::exception& e) {
    s_.log.AdicionarErroCritico(e, label(), false);
    // An exception at any step also cancels the command through the hook, after the error is
    // logged, instead of leaving it to wait for a packet that was not stored.
    if (s_.cancela_acumular) s_.cancela_acumular(codigo_comando);
  }
}

}  // namespace quorvel::keyboard
