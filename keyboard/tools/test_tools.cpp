/*
 * Builds the byte strings of a few keyboard test commands and offers them as console commands that
 * queue them on the broker. A run splits its argument at the bars, checks it, builds the bytes,
 * and sends a JSON body to the topic "Tarnwell". The two CG commands send a request there without
 * building bytes. The broker link is asked for at each send, so the commands can be created before
 * the server has started, and a run before then fails with an error text.
 */
#include "keyboard/tools/test_tools.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <typeinfo>

#include "common/broker/latin1.h"
#include "common/manager/message_body.h"
#include "keyboard/bytes/byte_utils.h"
#include "platform/clock/date_time.h"

namespace quorvel::keyboard {

namespace {

// The fields of an argument; missing ones are empty.
std::vector<std::string> Fields(const std::string& argument, size_t count) {
  std::vector<std::string> fields;
  size_t start = 0;
  // The split stops one field early so that the last one keeps its bars: "KB1|a|b" with a count of
  // 2 gives "KB1" and "a|b", and a message may contain the separator.
  while (fields.size() + 1 < count) {
    const size_t bar = argument.find('|', start);
    if (bar == std::string::npos) break;
    fields.push_back(argument.substr(start, bar - start));
    start = bar + 1;
  }
  fields.push_back(start <= argument.size() ? argument.substr(start) : std::string());
  // Pads to `count`, so callers can index every field they asked for without checking the size.
  fields.resize(count);
  return fields;
}

std::string SerialOf(const std::string& field) {
  // A field of blanks counts as empty and selects the default test serial.
  const std::string serial = Trim(field);
  return serial.empty() ? kSerialTeste : serial;
}

common::BrokerLink& Link(const BrokerGetter& broker) {
  // An empty getter and one that returns null both mean that the server is not ready; the result
  // is used at once and not kept.
  common::BrokerLink* link = broker ? broker() : nullptr;
  if (!link) throw std::runtime_error("Servidor ainda não iniciado");
  return *link;
}

void InserirPendencia(const BrokerGetter& broker, const std::string& serial,
                      const PendenciaTeste& p) {
  // `parametros` holds raw bytes, which BytesToText turns into text for the JSON body. The test's
  // "Olá" arrives there readable again.
  Link(broker).EnviarMensagemServidores(
      "", "Tarnwell", "InserirPendencia",
      common::ArraysToString(
          {"NumeroSerie", "IdentificadorDispositivo", "Tecnologia", "Comando", "Parametros"},
          {serial, "10", "10", p.comando, common::BytesToText(p.parametros)}, {}, {}, false));
}

// Runs a queueing tool; a failure is answered with the window's error text.
std::string Queue(const std::function<std::string()>& body) {
  // The original exception type survives only as a name in the text, since callers see a
  // runtime_error. Checks whose message must reach the user unchanged therefore run before this
  // wrapper.
  try {
    return body();
  } catch (const std::exception& e) {
    throw std::runtime_error(
        fmt::format("Erro no envio da mensagem : {} » {}", typeid(e).name(), e.what()));
  }
}

}  // namespace

PendenciaTeste PendenciaMensagem(const std::string& mensagem) {
  return {"", "p00\r" + mensagem + "\r"};
}

// The size counts bytes, not letters, so the text must already have one byte per character: in
// UTF-8 "Olá" would count 4 instead of 3. "Oi" gives 70 01 02 4F 69.
PendenciaTeste PendenciaAviso(const std::string& mensagem) {
  return {"", "p" + TextoParaByte("01") + InteiroParaByte(static_cast<int64_t>(mensagem.size())) +
                  mensagem};
}

// The first command carries region, offset, size and image, and the second repeats the size. They
// belong together and must be queued in this order. An image of 3 bytes puts 0003 in both.
std::vector<PendenciaTeste> PendenciasRegiao(const std::string& imagem, const std::string& regiao,
                                             const std::string& offset) {
  const auto size = static_cast<int64_t>(imagem.size());
  return {{"PRG", "p" + TextoParaByte("07") + TextoParaByte(regiao) + TextoParaWord(offset) +
                      InteiroParaWord(size) + imagem},
          {"", "p" + InteiroParaByte(9) + InteiroParaWord(size)}};
}

// The typed digits leave out the leading "p", which is added here: "0A1b" becomes 70 0A 1B.
PendenciaTeste PendenciaSemP(const std::string& hexa) { return {"", "p" + HexaParaString(hexa)}; }

// The commands hold their own copies of the getter and the folder but only a reference to the log,
// so `log` must outlive them.
std::vector<platform::ConsoleCommand> ComandosTeste(BrokerGetter broker,
                                                    common::TQuorvelLogger& log,
                                                    std::filesystem::path folder) {
  auto text = [](const std::string& field) {
    std::string bytes;
    // The builders work on single bytes, so a character that does not fit in one is refused rather
    // than replaced.
    if (!common::TextToBytes(field, bytes))
      throw std::invalid_argument("texto com caracteres fora da faixa de um byte");
    return bytes;
  };
  std::vector<platform::ConsoleCommand> commands;
  commands.push_back({"enviar-msg", "Enviar Msg (número de série|mensagem)", true,
                      [broker, text](const std::string& argument) {
                        return Queue([&] {
                          const auto f = Fields(argument, 2);
                          // The conversion of the text happens inside Queue, so a character out of
                          // range is reported with the same prefix as a failed send.
                          InserirPendencia(broker, SerialOf(f[0]), PendenciaMensagem(text(f[1])));
                          return std::string("Mensagem enviada");
                        });
                      }});
  commands.push_back({"enviar-aviso", "Enviar Aviso (número de série|mensagem)", true,
                      [broker, text](const std::string& argument) {
                        return Queue([&] {
                          const auto f = Fields(argument, 2);
                          InserirPendencia(broker, SerialOf(f[0]), PendenciaAviso(text(f[1])));
                          return std::string("Aviso enviado");
                        });
                      }});
  commands.push_back(
      {"enviar-regiao", "Enviar região (número de série|arquivo|região|offset)", true,
       [broker, folder](const std::string& argument) {
         const auto f = Fields(argument, 4);
         // Only a file of the program's own folder is read.
         const std::filesystem::path name = Trim(f[1]).empty() ? "regiao6.bin" : Trim(f[1]);
         // A parent path means that the name has a directory part, as in "../etc/passwd" or
         // "sub/x.bin". "." and ".." have none, so they are compared on their own.
         if (name.has_parent_path() || name.is_absolute() || name == "." || name == "..")
           throw std::invalid_argument("O arquivo deve estar na pasta do programa: " +
                                       name.string());
         std::ifstream file(folder / name, std::ios::binary);
         // A missing file is returned as the command's answer, and nothing is queued.
         if (!file) return std::string("Arquivo não encontrado: ") + name.string();
         // Reads the whole file to its end as raw bytes; the empty braces are the end iterator.
         const std::string image{std::istreambuf_iterator<char>(file), {}};
         return Queue([&] {
           const std::string regiao = Trim(f[2]).empty() ? "6" : Trim(f[2]);
           const std::string offset = Trim(f[3]).empty() ? "0" : Trim(f[3]);
           // The two commands are separate messages: if the second send throws, the first has
           // already gone out.
           for (const auto& p : PendenciasRegiao(image, regiao, offset))
             InserirPendencia(broker, SerialOf(f[0]), p);
           return std::string("Região enviada");
         });
       }});
  commands.push_back({"enviar-comando-sem-p",
                      "Enviar Comando sem p (número de série|comando em hexadecimal)", true,
                      [broker](const std::string& argument) {
                        const auto f = Fields(argument, 2);
                        const std::string command = Trim(f[1]);
                        // Unlike the other commands there is no default serial here, so raw bytes
                        // go only to a device that was named. The check stands outside Queue to
                        // keep its text free of the prefix.
                        if (Trim(f[0]).empty() || command.empty())
                          throw std::invalid_argument("Favor preencher corretamente os campos");
                        return Queue([&] {
                          InserirPendencia(broker, Trim(f[0]), PendenciaSemP(command));
                          return std::string("Comando enviado");
                        });
                      }});
  platform::ConsoleCommand lista{
      "enviar-lista-cg", "Enviar Lista CG (Verificar limite de saida de comandos (DBClient))",
      false, [broker, &log](const std::string&) {
        try {
          // Logged before the link is requested, so an attempt made before the server has started
          // leaves a trace too.
          log.Adicionar("Enviar CG (interface) - Dispositivos Conectados", true,
                        common::TLogLevel::stWarning);
          Link(broker).EnviarMensagemServidores("", "Tarnwell", "EnviarListaCGTeclado", "");
        } catch (const std::exception& e) {
          log.AdicionarErroCritico(e, "Enviar lista de CGs", true);
          // The details go to the log above, and the user gets only this short text.
          throw std::runtime_error("Falha ao enviar lista de CGs! Verificar log.");
        }
        return std::string("Lista de CGs enviada");
      }};
  lista.confirm = "Confirma o envio de CG para todos os dispositivos conectados?";
  commands.push_back(std::move(lista));
  platform::ConsoleCommand um{
      "enviar-cg-dispositivo",
      "Enviar CG Dispositivo (Processo envia uma nova CG de teclado para o dispositivo definido)",
      true, [broker, &log](const std::string& argument) {
        // Read outside the try block because the log line, the message and the final answer all
        // use the trimmed or default serial.
        const std::string serial = SerialOf(argument);
        try {
          log.Adicionar(fmt::format("Enviar CG por interface ({})", serial), true,
                        common::TLogLevel::stWarning);
          Link(broker).EnviarMensagemServidores(
              "", "Tarnwell", "MacrosVerificarCRCCG",
              common::ArraysToString({"NumeroSerie", "IdentificadorDispositivo", "Tecnologia",
                                      "CodigoCRC", "DataHoraGMT"},
                                     {serial, "10", "10", int32_t{-1}, platform::TDateTime()}, {},
                                     {}, false));
        } catch (const std::exception& e) {
          log.AdicionarErroCritico(e, "Enviar CG para Dispositivo", true);
          throw std::runtime_error("Falha ao enviar CG para Dispositivo!");
        }
        return std::string("CG enviada para ") + serial;
      }};
  // The "%s" stays in the text as a placeholder for the serial the user typed; it is not filled in
  // here.
  um.confirm = "Confirma o envio de CG para o dispositivo? [%s]";
  commands.push_back(std::move(um));
  return commands;
}

}  // namespace quorvel::keyboard
