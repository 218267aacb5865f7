/*
 * Stores messages on disk line by line and sends them again later, built so that an interruption
 * repeats a line rather than loses it. GravarBuffer appends to a ".buf" file; a replay renames
 * that file to ".tbuf", sends its lines through a callback, and after each one extends ".proc" and
 * updates the count in ".tpos". Lines left unsent go back to the front of the ".buf" file, either
 * at once or, after an interruption, through RecuperarInterrompidos, which compares these files.
 * trava_buffer_ covers the changes to ".buf" files, and replay_ admits one replay at a time.
 */
#include "tunnel/broker/buffer_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>

#include "platform/clock/date_time.h"
#include "tunnel/broker/latin1.h"

namespace quorvel::tunnel {

namespace fs = std::filesystem;

namespace {

std::string DataHoraTexto(const platform::DateParts& p) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour,
                     p.minute, p.second);
}

// The whole text must be hexadecimal digits: "1C" gives 28, while "1G", an empty text or a number
// above 64 bits fails and leaves `valor` untouched.
template <class T>
bool LerHex(std::string_view texto, T& valor) {
  if (texto.empty()) return false;
  uint64_t v = 0;
  const auto [fim, erro] = std::from_chars(texto.data(), texto.data() + texto.size(), v, 16);
  if (erro != std::errc() || fim != texto.data() + texto.size()) return false;
  valor = static_cast<T>(v);
  return true;
}

// Empty lines are dropped, so positions count only lines with content. A missing file gives an
// empty list, which DevolverAoInicio relies on when no new ".buf" file exists yet.
std::vector<std::string> LerLinhas(const fs::path& arquivo) {
  std::vector<std::string> linhas;
  std::ifstream in(arquivo, std::ios::binary);
  std::string linha;
  while (std::getline(in, linha)) {
    if (!linha.empty() && linha.back() == '\r') linha.pop_back();
    if (!linha.empty()) linhas.push_back(std::move(linha));
  }
  return linhas;
}

fs::path ComExtensao(fs::path arquivo, const char* extensao) {
  return arquivo.replace_extension(extensao);
}

std::size_t LerPosicao(const fs::path& arquivo) {
  std::ifstream in(arquivo);
  std::size_t n = 0;
  if (in >> n) return n;
  return 0;
}

void GravarPosicao(const fs::path& arquivo, std::size_t n) {
  // Written beside the old file and renamed over it, so a process that ends while writing leaves
  // the previous count readable. The inner block closes the stream before the rename.
  const fs::path tmp = ComExtensao(arquivo, ".tpos.new");
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << n << '\n';
    if (!out.flush()) throw std::runtime_error("Não foi possível gravar " + tmp.string());
  }
  fs::rename(tmp, arquivo);
}

// How many of the first lines of `linhas` a replay had already sent: they are the last lines of
// its ".proc" file. The position file, written after each line, says it, short by one when the
// process ended between the two writes; without it (an older replay, or none written yet) the
// longest run of first lines that ends the ".proc" file counts.
std::size_t LinhasJaEnviadas(const std::vector<std::string>& linhas, const fs::path& proc,
                             std::optional<std::size_t> posicao) {
  const auto processadas = LerLinhas(proc);
  auto termina_com = [&](std::size_t m) {
    // Keeps the iterators below within both lists; it also answers for n + 1 when n is already the
    // full length.
    if (m > processadas.size() || m > linhas.size()) return false;
    return std::equal(linhas.begin(), linhas.begin() + static_cast<std::ptrdiff_t>(m),
                      processadas.end() - static_cast<std::ptrdiff_t>(m));
  };
  if (posicao) {
    // With lines A B C D and position 2, a ".proc" file ending in A B C gives 3, and one ending in
    // A B gives 2.
    const std::size_t n = std::min(*posicao, linhas.size());
    return termina_com(n + 1) ? n + 1 : n;
  }
  // Tries the longest run first: lines A B C against a ".proc" file of X A B fail at 3 and match
  // at 2.
  for (std::size_t m = std::min(linhas.size(), processadas.size()); m > 0; --m)
    if (termina_com(m)) return m;
  return 0;
}

const char* EtiquetaDispositivo(int periferico) {
  switch (periferico) {
    case 10: return "KBD";
    case 11: return "MOB";
    case 12: return "CAN";
    case 13: return "RFID";
    case 14: return "SER";
    case 15: case 20: case 25: return "SEA";
    case 28: return "APC";
    case 31: return "MFR";
    default: return "AVL";
  }
}

}  // namespace

// The widths are minimums, so a larger number just makes its field longer: connection 300 is
// written 00012C, and a command of -1 takes eight digits, FFFFFFFF. The reader therefore goes by
// blanks and not by columns.
std::string FormatarLinhaBuffer(const std::string& data_hora, const LinhaBuffer& l) {
  return fmt::format("{} {:02X} {:06X} {} {:04X} {:04X} {} {}", data_hora, l.Tipo,
                     static_cast<uint64_t>(l.IDThread), l.NumeroSerie,
                     static_cast<uint32_t>(l.Periferico), static_cast<uint32_t>(l.CodigoComando),
                     HexDeBytes(l.Informacao), HexDeBytes(l.Mensagem));
}

std::optional<LinhaBuffer> LerLinhaBuffer(std::string_view texto) {
  // date, time, kind, connection number | serial | origin, command, Informacao, Mensagem
  std::vector<std::size_t> brancos;
  for (std::size_t i = 0; i < texto.size(); ++i)
    if (texto[i] == ' ') brancos.push_back(i);
  // Eight blanks are what a line with an unbroken serial has. Fields before the serial are counted
  // from the left and those after it from the right, so a serial "AB 12" makes nine blanks and
  // still reads whole, between the fourth and the sixth. With fewer than eight the two counts
  // would overlap.
  if (brancos.size() < 8) return std::nullopt;
  const std::size_t n = brancos.size();
  auto campo = [&](std::size_t de, std::size_t ate) {
    return texto.substr(de + 1, ate - de - 1);
  };
  LinhaBuffer l;
  uint32_t periferico = 0, comando = 0;
  uint64_t id = 0;
  if (!LerHex(campo(brancos[1], brancos[2]), l.Tipo) || !LerHex(campo(brancos[2], brancos[3]), id) ||
      !LerHex(campo(brancos[n - 4], brancos[n - 3]), periferico) ||
      !LerHex(campo(brancos[n - 3], brancos[n - 2]), comando))
    return std::nullopt;
  // The numbers were written as unsigned, and these casts bring the sign back: FFFFFFFF becomes -1
  // again.
  l.IDThread = static_cast<int64_t>(id);
  l.Periferico = static_cast<int>(periferico);
  l.CodigoComando = static_cast<int32_t>(comando);
  l.NumeroSerie = std::string(campo(brancos[3], brancos[n - 4]));
  if (!BytesDeHex(campo(brancos[n - 2], brancos[n - 1]), l.Informacao) ||
      !BytesDeHex(texto.substr(brancos[n - 1] + 1), l.Mensagem))
    return std::nullopt;
  return l;
}

// The list is searched as plain text, so its entries need separators: "5B615B5C" would also match
// a message starting with the bytes 61 5B. A message shorter than two bytes does not qualify.
bool Bufferavel(std::string_view mensagem, std::string_view lista) {
  if (mensagem.size() < 2) return false;
  const std::string chave = HexDeBytes(mensagem.substr(0, 2));
  // Case-insensitive search of the four digits in the list.
  std::string upper(lista);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper.find(chave) != std::string::npos;
}

BufferFiles::BufferFiles(fs::path pasta, platform::Clock& clock, TunnelLogs& logs,
                         int dias_processados)
    : pasta_(std::move(pasta)), clock_(clock), logs_(logs), dias_processados_(dias_processados) {}

void BufferFiles::GravarBuffer(const TEnviaServidores& item) {
  LinhaBuffer l;
  l.Tipo = item.Tipo == tmAcumular ? kBufferAcumular : kBufferProcessar;
  l.IDThread = item.IDThread;
  l.NumeroSerie = item.NumeroSerie;
  l.Periferico = item.Periferico;
  l.CodigoComando = item.CodigoComando;
  l.Informacao = item.Informacao;
  l.Mensagem = item.Mensagem;
  // Taken once, so the file name and the time in the line agree even around midnight.
  const auto agora = platform::LocalParts(clock_.Now());
  std::lock_guard lock(trava_buffer_);
  fs::create_directories(pasta_);
  const fs::path arquivo =
      pasta_ / fmt::format("{:04X}_{:04}-{:02}-{:02}.buf", static_cast<uint32_t>(item.Periferico),
                           agora.year, agora.month, agora.day);
  std::ofstream out(arquivo, std::ios::app | std::ios::binary);
  out << FormatarLinhaBuffer(DataHoraTexto(agora), l) << "\r\n";
  // The flush also brings out a failed open or write, so the caller learns that the message was
  // not kept.
  if (!out.flush()) throw std::runtime_error("Não foi possível gravar " + arquivo.string());
}

// The older lines go first: returning C D to a file that has meanwhile received E gives C D E.
// Without the lock, a line appended between reading `buf` and the rename would be lost.
void BufferFiles::DevolverAoInicio(const fs::path& buf, const std::vector<std::string>& linhas) {
  if (linhas.empty()) return;
  const fs::path tmp = ComExtensao(buf, ".buf.new");
  {
    std::ofstream out(tmp, std::ios::trunc | std::ios::binary);
    for (const auto& l : linhas) out << l << "\r\n";
    for (const auto& l : LerLinhas(buf)) out << l << "\r\n";
    if (!out.flush()) throw std::runtime_error("Não foi possível gravar " + tmp.string());
  }
  fs::rename(tmp, buf);
}

void BufferFiles::RecuperarInterrompidos() {
  std::error_code ec;
  if (!fs::is_directory(pasta_, ec)) return;
  std::vector<fs::path> interrompidos;
  for (const auto& e : fs::directory_iterator(pasta_, ec))
    if (e.path().extension() == ".tbuf") interrompidos.push_back(e.path());
  std::sort(interrompidos.begin(), interrompidos.end());
  for (const auto& t : interrompidos) {
    try {
      const fs::path pos = ComExtensao(t, ".tpos");
      auto linhas = LerLinhas(t);
      const std::size_t enviados =
          LinhasJaEnviadas(linhas, ComExtensao(t, ".proc"),
                           fs::exists(pos) ? std::optional(LerPosicao(pos)) : std::nullopt);
      linhas.erase(linhas.begin(),
                   linhas.begin() + static_cast<std::ptrdiff_t>(std::min(enviados, linhas.size())));
      std::lock_guard lock(trava_buffer_);
      DevolverAoInicio(ComExtensao(t, ".buf"), linhas);
      // Removed only after its lines are back in the ".buf" file. A process that ends between the
      // two steps finds them in both, and sends them twice instead of dropping them.
      fs::remove(t);
      fs::remove(pos, ec);
      logs_.Main(LineLevel::Warning,
                 fmt::format("Buffer {} retomado: {} linha(s) por enviar", t.filename().string(),
                             linhas.size()));
    } catch (const std::exception& e) {
      logs_.Main(LineLevel::Error,
                 fmt::format("Erro ao retomar o buffer {}: {}", t.filename().string(), e.what()));
    }
  }
}

void BufferFiles::LimparProcessados() {
  std::error_code ec;
  if (!fs::is_directory(pasta_, ec)) return;
  // Uses the file system's own clock, because last_write_time answers in it. Each line appended to
  // a ".proc" file renews its age.
  const auto limite = fs::file_time_type::clock::now() - std::chrono::hours(24) * dias_processados_;
  for (const auto& e : fs::directory_iterator(pasta_, ec)) {
    if (e.path().extension() != ".proc") continue;
    std::error_code ec2;
    const auto quando = fs::last_write_time(e.path(), ec2);
    if (!ec2 && quando < limite && fs::remove(e.path(), ec2))
      logs_.Main(LineLevel::Debug, "Buffer processado removido: " + e.path().filename().string());
  }
}

std::size_t BufferFiles::Reproduzir(const Enviar& enviar,
                                    std::function<platform::Milliseconds()> pausa,
                                    const std::function<bool()>& parar) {
  // The flag is set before trying the lock, so a running replay can see it. Since the loop below
  // clears it before each pass, several requests during one pass merge into a single further pass,
  // and the callers turned away get 0.
  pedido_ = true;
  std::unique_lock lock(replay_, std::try_to_lock);
  // The running replay takes this request up when it ends.
  if (!lock.owns_lock()) return 0;
  std::size_t total = 0;
  while (pedido_.exchange(false) && !parar()) total += ReproduzirUmaVez(enviar, pausa, parar);
  return total;
}

std::size_t BufferFiles::ReproduzirUmaVez(const Enviar& enviar,
                                          const std::function<platform::Milliseconds()>& pausa,
                                          const std::function<bool()>& parar) {
  std::size_t enviados_total = 0;
  try {
    LimparProcessados();
    RecuperarInterrompidos();
    std::error_code ec;
    if (!fs::is_directory(pasta_, ec)) return 0;
    std::vector<fs::path> arquivos;
    for (const auto& e : fs::directory_iterator(pasta_, ec))
      if (e.path().extension() == ".buf") arquivos.push_back(e.path());
    // Names start with the origin code and then the date, so each origin's older days are sent
    // first.
    std::sort(arquivos.begin(), arquivos.end());
    for (const auto& f : arquivos) {
      const fs::path p = ComExtensao(f, ".proc");
      const fs::path t = ComExtensao(f, ".tbuf");
      const fs::path pos = ComExtensao(f, ".tpos");
      bool falhou = false;
      try {
        {
          // From this rename on, GravarBuffer starts a new ".buf" file for the same day, and the
          // lines in ".tbuf" stay fixed while they are sent without the lock.
          std::lock_guard lock(trava_buffer_);
          fs::rename(f, t);
        }
        const auto linhas = LerLinhas(t);
        std::ofstream proc(p, std::ios::app | std::ios::binary);
        // Numbers the readable lines up to and including a Processar line, then starts over: kinds
        // 3, 3, 1, 3 count 1, 2, 3, 1.
        std::size_t contador = 0;
        for (std::size_t i = 0; i < linhas.size(); ++i) {
          const auto linha = LerLinhaBuffer(linhas[i]);
          // An unreadable line is logged and still moves to ".proc" below, so it cannot hold up
          // the lines behind it.
          if (!linha) {
            logs_.Main(LineLevel::Error, fmt::format("Linha de buffer ilegível em {}: {}",
                                                     f.filename().string(), linhas[i]));
          } else {
            ++contador;
            std::string informacao = linha->Informacao;
            if (linha->Tipo != kBufferProcessar && linha->Tipo != kBufferPacotesEnviados &&
                informacao.empty())
              informacao = fmt::format("{} de 1", contador);
            const Envio resultado = parar() ? Envio::Falhou : enviar(*linha, informacao);
            if (resultado == Envio::Falhou) {
              std::lock_guard lock(trava_buffer_);
              // Starts at line i itself, which was not sent. The stop check further down starts at
              // i + 1, because by then line i is already in ".proc".
              DevolverAoInicio(f, std::vector<std::string>(
                                      linhas.begin() + static_cast<std::ptrdiff_t>(i), linhas.end()));
              falhou = true;
              break;
            }
            if (resultado == Envio::Enviado) {
              ++enviados_total;
              const std::string texto =
                  fmt::format("PROCESSAR BUFFER {} [{}] - IN ({:02X} {:02X} {:04X}) 1/1 ({})",
                              EtiquetaDispositivo(linha->Periferico), linha->NumeroSerie,
                              linha->Periferico, 1, linha->Mensagem.size(), HexDeBytes(linha->Mensagem));
              logs_.Main(LineLevel::Debug, texto);
              // Held during the call, so once SetTela returns the previous target is no longer in
              // use. The target itself must not call SetTela, or it would wait for its own lock.
              std::lock_guard lock(tela_mutex_);
              if (tela_) tela_("BUFFER", texto);
            } else {
              logs_.Main(LineLevel::Warning,
                         fmt::format("[{}] Servidor não identificado [{}] - linha de buffer ignorada",
                                     linha->NumeroSerie, linha->Periferico));
            }
            if (linha->Tipo == kBufferProcessar) contador = 0;
          }
          // The line goes to ".proc" before the position counts it, the order LinhasJaEnviadas
          // expects. If the process ends after the sending but before this write, the line is sent
          // again.
          proc << linhas[i] << "\r\n";
          proc.flush();
          GravarPosicao(pos, i + 1);
          if (parar()) {
            std::lock_guard lock(trava_buffer_);
            DevolverAoInicio(f, std::vector<std::string>(
                                    linhas.begin() + static_cast<std::ptrdiff_t>(i + 1), linhas.end()));
            falhou = true;
            break;
          }
          clock_.SleepFor(pausa());
        }
        // Also reached after a failure or a stop; the unsent lines are back in the ".buf" file by
        // then.
        fs::remove(t);
        fs::remove(pos, ec);
      } catch (const std::exception& e) {
        // The loop goes on with the next file. If the rename had been done, ".tbuf" and ".tpos"
        // remain, and the next pass begins by recovering the unsent lines from them.
        logs_.Main(LineLevel::Error,
                   fmt::format("Erro no buffer {}: {}", f.filename().string(), e.what()));
      }
      // The remaining files keep their ".buf" names and wait for the next replay.
      if (falhou) break;
    }
  } catch (const std::exception& e) {
    logs_.Main(LineLevel::Debug, fmt::format("Erro na sincronizacao: {}", e.what()));
  }
  return enviados_total;
}

void BufferFiles::SetTela(Tela tela) {
  std::lock_guard lock(tela_mutex_);
  tela_ = std::move(tela);
}

}  // namespace quorvel::tunnel
