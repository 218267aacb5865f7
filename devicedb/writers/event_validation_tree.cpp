/*
 * Loads the event parameters from the database into a tree of technology, device, event and
 * parameter, and looks up validation times in it. A reload reads all rows into memory, then
 * rebuilds the tree from them; lookups use only the tree and never touch the database. Before the
 * first reload the tree is empty and a lookup gives 0. That same 0 also stands for an unknown
 * identifier, a missing value or unreadable text.
 */
#include "devicedb/writers/event_validation_tree.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quorvel::devicedb {

namespace fb = platform::firebird;

namespace {

// Inner joins leave out a technology, device or event that has no parameter row. Sorting by
// POSICAO last matters, because the lookup pairs parameters with values by their order in the
// list.
const char* const kSqlTechnology =
    "SELECT DISTINCT T.IDENTIFICADOR AS TECNOLOGIA, TD.IDENTIFICADOR AS DISPOSITIVO,"
    " DE.IDENTIFICADOR AS EVENTO, DEP.POSICAO, DEP.TEMPO_VALIDACAO, T.APAGADO"
    " FROM TECNOLOGIAS T"
    " JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGOTECNOLOGIA = T.CODIGO AND TD.APAGADO = 'F'"
    " JOIN DISPOSITIVOS_EVENTOS DE ON DE.CODIGOTIPODISPOSITIVO = TD.CODIGO AND DE.APAGADO = 'F'"
    " JOIN DISPOSITIVOS_EVENTOS_PARAM DEP ON DEP.CODIGODISPOSITIVOEVENTOS = DE.CODIGO"
    " AND DEP.APAGADO = 'F'"
    " WHERE T.APAGADO = 'F'"
    " ORDER BY T.APAGADO, TD.IDENTIFICADOR, DE.IDENTIFICADOR, DEP.POSICAO";

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Exact, case-sensitive search that stops at the first match. The pointer leads into the list, so
// it must not be kept across a rebuild.
template <typename List>
typename List::ItemType* FindFirst(const List& list, const std::string& identifier) {
  for (int i = 0; i < list.Count(); ++i)
    if (list[i].Identificador == identifier) return &list[i];
  return nullptr;
}

}  // namespace

int TextToIntOrZero(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t");
  std::size_t end = text.find_last_not_of(" \t");
  if (begin == std::string::npos) return 0;
  const char* first = text.data() + begin;
  const char* last = text.data() + end + 1;
  // The plus sign is skipped only before something other than a minus, so "+5" gives 5 while "+-5"
  // and a lone "+" fail to parse and give 0.
  if (*first == '+' && last - first > 1 && first[1] != '-') ++first;
  int value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return 0;
  return value;
}

// Starts a new node whenever an identifier differs from the row before, so rows of one group must
// be adjacent; a group that comes back later gets a second node.
void EventValidationTree::Build(const std::vector<EventParameterRow>& rows) {
  technologies_.Clear();
  std::string technology, device, event;
  contracts::Tarnwell_Intf::TAlarmesTecnologia* current_technology = nullptr;
  contracts::Tarnwell_Intf::TAlarmesTipoDispositivos* current_device = nullptr;
  contracts::Tarnwell_Intf::TAlarmesEventos* current_event = nullptr;
  for (const EventParameterRow& row : rows) {
    if (!current_technology || !EqualsIgnoringCase(row.technology, technology)) {
      current_technology = &technologies_.Add();
      current_technology->Identificador = row.technology;
      technology = row.technology;
      // Forces a new device node even if the next technology begins with the same device
      // identifier; otherwise its rows would land under the old technology. The event is reset
      // below for the same reason.
      current_device = nullptr;
    }
    if (!current_device || row.device != device) {
      current_device = &current_technology->GetDispositivos().Add();
      current_device->Identificador = row.device;
      device = row.device;
      current_event = nullptr;
    }
    if (!current_event || row.event != event) {
      current_event = &current_device->GetEventos().Add();
      current_event->Identificador = row.event;
      event = row.event;
    }
    auto& parameter = current_event->GetParametros().Add();
    parameter.Posicao = row.position;
    parameter.TempoValidacao = row.validation_time == "T";
  }
}

void EventValidationTree::RecarregarTecnologia(fb::Transaction& transaction) {
  if (!query_) {
    // The query is created once and kept for later reloads, bound to the transaction of this first
    // call.
    query_ = std::make_unique<fb::DataSet>(nullptr, &transaction, kSqlTechnology);
  } else if (query_->IsOpen()) {
    query_->Close();
  }
  // Rows are gathered before the tree is touched, so a failing read leaves the previous tree in
  // use.
  std::vector<EventParameterRow> rows;
  try {
    // A transaction already running is joined; one started here is left open for the caller to
    // end.
    if (!transaction.InTransaction()) transaction.Start();
    query_->Open();
    for (; !query_->Eof(); query_->Next()) {
      rows.push_back({query_->FieldByName("TECNOLOGIA").AsString(),
                      query_->FieldByName("DISPOSITIVO").AsString(),
                      query_->FieldByName("EVENTO").AsString(),
                      query_->FieldByName("POSICAO").AsInteger(),
                      query_->FieldByName("TEMPO_VALIDACAO").AsString()});
    }
    query_->Close();
    query_->ClearParams();
  } catch (...) {
    // Leaves the query closed and without parameters, so the next reload can open it again, then
    // passes the error on.
    if (query_->IsOpen()) query_->Close();
    query_->ClearParams();
    throw;
  }
  Build(rows);
}

int EventValidationTree::ObterTempoValidacao(
    const std::string& technology, const std::string& device, int event,
    const std::vector<std::string>& dynamic_information) {
  if (dynamic_information.empty()) return 0;
  auto* found_technology = FindFirst(technologies_, technology);
  if (!found_technology) return 0;
  auto* found_device = FindFirst(found_technology->GetDispositivos(), device);
  if (!found_device) return 0;
  auto* found_event = FindFirst(found_device->GetEventos(), std::to_string(event));
  if (!found_event) return 0;
  const auto& parameters = found_event->GetParametros();
  // Pairs values and parameters by index, not by `Posicao`. With flags F, T and values "7", "30"
  // the result is 30; later flagged parameters are not looked at.
  for (std::size_t i = 0; i < dynamic_information.size(); ++i) {
    // More values than parameters, with none flagged so far, ends the search with 0.
    if (static_cast<int>(i) >= parameters.Count()) return 0;
    if (parameters[static_cast<int>(i)].TempoValidacao)
      return TextToIntOrZero(dynamic_information[i]);
  }
  return 0;
}

}  // namespace quorvel::devicedb
