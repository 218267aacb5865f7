// Buffer-file replay: the input is a ".buf" file. Every line reads or is logged as unreadable, a
// line read writes back to the same line, and after a replay every line is either in the ".proc"
// file or still in the ".buf" file (a refused send stops the replay and keeps the rest).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "tunnel/broker/buffer_files.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using tunnel::BufferFiles;

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

bool SameLine(const tunnel::LinhaBuffer& a, const tunnel::LinhaBuffer& b) {
  return a.Tipo == b.Tipo && a.IDThread == b.IDThread && a.NumeroSerie == b.NumeroSerie &&
         a.Periferico == b.Periferico && a.CodigoComando == b.CodigoComando &&
         a.Informacao == b.Informacao && a.Mensagem == b.Mensagem;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path folder =
      fs::temp_directory_path() / ("qv-buffer-fuzz-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path buf = folder / "0000_2024-01-10.buf";
  {
    std::ofstream out(buf, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto lines = Lines(buf);
  for (const auto& text : lines) {
    const auto line = tunnel::LerLinhaBuffer(text);
    if (!line || line->Tipo < 0 || line->Tipo > 0xFF) continue;
    const auto again = tunnel::LerLinhaBuffer(tunnel::FormatarLinhaBuffer("2024-01-10 11:00:00", *line));
    if (!again || !SameLine(*again, *line)) std::abort();
  }

  tunnel::NullTunnelLogs logs;
  BufferFiles files(folder, platform::RealClock(), logs);
  files.Reproduzir(
      [](const tunnel::LinhaBuffer& line, const std::string&) {
        switch (static_cast<unsigned>(line.Periferico) % 8) {
          case 7: return BufferFiles::Envio::Falhou;
          case 6: return BufferFiles::Envio::SemTopico;
          default: return BufferFiles::Envio::Enviado;
        }
      },
      [] { return platform::Milliseconds{0}; });
  const auto done = Lines(folder / "0000_2024-01-10.proc");
  const auto left = Lines(buf);
  if (done.size() + left.size() != lines.size()) std::abort();
  for (size_t i = 0; i < lines.size(); ++i)
    if ((i < done.size() ? done[i] : left[i - done.size()]) != lines[i]) std::abort();
  return 0;
}
