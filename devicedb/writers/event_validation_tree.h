#pragma once
// The version-2 alarm writer's event validation settings: per technology, device type and
// event, which dynamic information text of an event carries its validation time. Loaded from
// DISPOSITIVOS_EVENTOS(_PARAM) on the writer's transaction and read on the writer's thread only.
#include <memory>
#include <string>
#include <vector>

#include "contracts/generated/Tarnwell_Intf.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"

namespace quorvel::devicedb {

using contracts::Tarnwell_Intf::ListaAlarmesTecnologia;

// One row of the load query.
struct EventParameterRow {
  std::string technology;
  std::string device;
  std::string event;
  int position = 0;
  std::string validation_time;  // "T" marks the text that carries the validation time
};

class EventValidationTree {
 public:
  // Rebuilds the tree from rows in the query's order: a new technology starts when its text
  // differs ignoring case, a new device type or event when its text differs. Rows of one
  // technology that are not adjacent give it a second entry; look-ups use the first.
  void Build(const std::vector<EventParameterRow>& rows);

  // Rebuilds the tree from the database; throws on a database failure (the tree is then left
  // as it was).
  void RecarregarTecnologia(platform::firebird::Transaction& transaction);

  // The validation time of an event: dynamic information text i as an integer (0 when not a
  // number), where i is the first index whose parameter carries the validation time; 0 when
  // the technology, device type or event is unknown, the event has no dynamic information, or
  // no parameter within the texts carries it.
  int ObterTempoValidacao(const std::string& technology, const std::string& device, int event,
                          const std::vector<std::string>& dynamic_information);

  ListaAlarmesTecnologia& Tecnologias() { return technologies_; }

 private:
  ListaAlarmesTecnologia technologies_;
  std::unique_ptr<platform::firebird::DataSet> query_;
};

// The integer value of a text, 0 when it is not one (surrounding blanks allowed).
int TextToIntOrZero(const std::string& text);

}  // namespace quorvel::devicedb
