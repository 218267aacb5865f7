// Spool file reader: any bytes read without a crash; what it answers as pending, written again,
// reads back the same, and a torn copy of that loses only its last record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/broker/send_spool.h"

namespace {

using quorvel::common::EncodeSpoolMessage;
using quorvel::common::ReadSpool;
using quorvel::common::SpoolContents;

bool SameItems(const SpoolContents& a, const SpoolContents& b) {
  if (a.pending.size() != b.pending.size()) return false;
  for (size_t i = 0; i < a.pending.size(); ++i) {
    const auto& x = a.pending[i];
    const auto& y = b.pending[i];
    if (x.seq != y.seq || x.item.Destinatario != y.item.Destinatario ||
        x.item.TopicoEscrita != y.item.TopicoEscrita ||
        x.item.TopicoResposta != y.item.TopicoResposta || x.item.NomeFuncao != y.item.NomeFuncao ||
        x.item.MensagemEnviada != y.item.MensagemEnviada)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const SpoolContents first = ReadSpool(bytes);
  uint64_t previous = 0;
  std::string again;
  for (const auto& r : first.pending) {
    if (r.seq <= previous || r.seq > first.last_seq) std::abort();
    previous = r.seq;
    again += EncodeSpoolMessage(r.seq, r.item);
  }
  const SpoolContents second = ReadSpool(again);
  if (!second.problems.empty() || !SameItems(first, second)) std::abort();
  if (!first.pending.empty()) {
    const SpoolContents torn = ReadSpool(std::string_view(again).substr(0, again.size() - 1));
    if (torn.pending.size() + 1 != first.pending.size() || torn.problems.size() != 1) std::abort();
  }
  return 0;
}
