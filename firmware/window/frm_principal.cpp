/*
 * Builds the main window, in which an operator picks devices, an image and a time span and starts
 * a firmware campaign. Units found in the catalog move between two trees, and jobs_ ties tree
 * items to the job objects handed to the campaign, so captions and colours can follow its
 * progress. kind_code_ decides which node of a unit is the target. Send validates and starts, and
 * Tick then refreshes the view each second until the campaign has ended. Packet notices arrive
 * through a queued signal, and moving or sending is refused while a campaign exists.
 */
#include "firmware/window/frm_principal.h"

#include <fmt/format.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <fstream>
#include <sstream>

#include "firmware/core/campaign_file.h"
#include "firmware/core/commands.h"
#include "platform/ini/ini_file.h"
#include "platform/process/program_path.h"

namespace quorvel::firmware {

namespace {

const QString kTitle = QStringLiteral("Atualização de Firmwares - Velmira");
const QString kFoundRoot = QStringLiteral("Dispositivos Encontrados");
const QString kSelectedRoot = QStringLiteral("Dispositivos Selecionados");
// Name of the dynamic property in which a date field keeps the last valid time typed beside it.
constexpr const char* kPickerTime = "pickerTime";

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Inserted before the first caption greater at the first differing byte by 2 or more.
int InsertPosition(QTreeWidgetItem* root, const QString& caption) {
  // For "00000012", the sibling "00000013" differs by 1 and is passed over, while "00000014"
  // differs by 2 and marks the position.
  const QByteArray mine = caption.toUtf8();
  for (int i = 0; i < root->childCount(); ++i) {
    const QByteArray other = root->child(i)->text(0).toUtf8();
    // When one caption is a prefix of the other no byte differs, and the search goes on to the
    // next sibling.
    const int n = std::min(mine.size(), other.size());
    for (int k = 0; k < n; ++k) {
      if (mine[k] == other[k]) continue;
      // The casts keep UTF-8 bytes above 127 from comparing as negative numbers.
      if (static_cast<uint8_t>(other[k]) - static_cast<uint8_t>(mine[k]) >= 2) return i;
      break;
    }
  }
  return root->childCount();
}

}  // namespace

// The position in this list is also the index of the radio button and the argument of ChooseKind.
// The two "00" entries differ only in long_length, so the code alone does not identify an entry.
const std::vector<DeviceKind>& DeviceKinds() {
  static const std::vector<DeviceKind> kinds = {
      {"&AVLS", "00", false}, {"A&VLS 3.0", "00", true}, {"&Teclado", "10", false},
      {"&CAN", "12", false},  {"&JIGA", "03", false},    {"&RFID", "13", false},
      {"&Serial", "14", false}, {"&Mifare", "31", false}, {"Tre&na", "44", false},
  };
  return kinds;
}

// Only collects the text; PasswordAccepted does the checking after the dialog closes.
TFrmSenha::TFrmSenha(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Informe a Senha"));
  auto* layout = new QVBoxLayout(this);
  senha_ = new QLineEdit(this);
  senha_->setEchoMode(QLineEdit::Password);
  layout->addWidget(senha_);
  auto* buttons = new QDialogButtonBox(this);
  auto* ok = buttons->addButton(QStringLiteral("&Ok"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("&Cancelar"), QDialogButtonBox::RejectRole);
  ok->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

QString TFrmSenha::Senha() const { return senha_->text(); }

TFrmPrincipal::TFrmPrincipal(TdmPrincipal& dm, DeviceCatalog& catalog, OperatorPrompts prompts)
    : dm_(dm), catalog_(catalog), prompts_(std::move(prompts)) {
  // The widgets must exist before the connections and loads below, which fill the combo boxes and
  // the tree of found units.
  BuildWidgets();
  progress_.setInterval(1000);
  // A single shot cannot pile up ticks behind a slow refresh; Tick starts the timer again itself
  // while the campaign runs.
  progress_.setSingleShot(true);
  connect(&progress_, &QTimer::timeout, this, &TFrmPrincipal::Tick);
  // Queued, so that ShowPackets touches the tree on the window's own thread whichever thread the
  // router calls the observer on.
  connect(this, &TFrmPrincipal::PacketsArrived, this, &TFrmPrincipal::ShowPackets,
          Qt::QueuedConnection);
  dm_.Router().SetPacketsObserver(
      [this](int code, const std::string& packets) { emit PacketsArrived(code, Q(packets)); });
  LoadCompanies();
  UpdateEnabled();
}

TFrmPrincipal::~TFrmPrincipal() {
  // The observer captures this window, so it is removed before the members it uses go away.
  dm_.Router().SetPacketsObserver(nullptr);
  progress_.stop();
}

void TFrmPrincipal::BuildWidgets() {
  setWindowTitle(kTitle + Q(GetBuildInfo()));
  auto* central = new QWidget(this);
  auto* main = new QVBoxLayout(central);

  auto* kinds_box = new QGroupBox(QStringLiteral("Tipo de Dispositivo"), central);
  auto* kinds_layout = new QHBoxLayout(kinds_box);
  const auto& kinds = DeviceKinds();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    auto* radio = new QRadioButton(QString::fromUtf8(kinds[i].caption), kinds_box);
    kinds_layout->addWidget(radio);
    kinds_.push_back(radio);
    // The clicked signal comes from the user, not from setChecked, so ChooseKind can check the
    // button without calling itself again.
    connect(radio, &QRadioButton::clicked, this, [this, i] { ChooseKind(static_cast<int>(i)); });
  }
  // This does not run ChooseKind, so the initial kind_code_ and long_length_ have to agree with
  // entry 1.
  kinds_[1]->setChecked(true);
  main->addWidget(kinds_box);

  auto* filters = new QHBoxLayout;
  company_ = new QComboBox(central);
  operation_ = new QComboBox(central);
  filter_ = new QComboBox(central);
  // LoadFound passes the chosen text itself to RowPassesFilter, so these strings are data as well
  // as captions.
  filter_->addItems({"Todos", "AVLS CONECTADOS", "AVLS DESCONECTADOS",
                     QStringLiteral("VEÍCULOS IGNIÇÃO LIGADA"),
                     QStringLiteral("VEÍCULOS IGNIÇÃO DESLIGADA")});
  type_ = new QComboBox(central);
  // LoadFound and AddUnit compare these texts literally; rewording one would switch off its serial
  // range check.
  type_->addItems({"AVLs", "TR"});
  // Empty text is allowed too: as a minimum it reads as 0, and as a maximum it is taken as
  // 99999999.
  auto* eight_digits = new QRegularExpressionValidator(QRegularExpression("[0-9]{0,8}"), this);
  serial_min_ = new QLineEdit("0", central);
  serial_max_ = new QLineEdit("99999999", central);
  serial_min_->setValidator(eight_digits);
  serial_max_->setValidator(eight_digits);
  for (QWidget* w : std::initializer_list<QWidget*>{new QLabel("Empresa"), company_,
                                                    new QLabel(QStringLiteral("Operação")),
                                                    operation_, new QLabel("Filtro"), filter_,
                                                    new QLabel("Tipo"), type_, new QLabel("De"),
                                                    serial_min_, new QLabel("Até"), serial_max_})
    filters->addWidget(w);
  main->addLayout(filters);
  // The activated signal reports user choices only, so refilling a combo box from code does not
  // trigger another load.
  connect(company_, &QComboBox::activated, this, [this] { LoadOperations(); });
  connect(operation_, &QComboBox::activated, this, [this] { LoadFound(); });
  connect(filter_, &QComboBox::activated, this, [this] { LoadFound(); });
  connect(type_, &QComboBox::activated, this, [this] { LoadFound(); });
  connect(serial_min_, &QLineEdit::editingFinished, this, [this] { LoadFound(); });
  connect(serial_max_, &QLineEdit::editingFinished, this, [this] { LoadFound(); });

  auto* trees = new QHBoxLayout;
  found_ = new QTreeWidget(central);
  found_->setHeaderHidden(true);
  found_root_ = new QTreeWidgetItem(found_, {kFoundRoot});
  selected_ = new QTreeWidget(central);
  selected_->setHeaderHidden(true);
  selected_root_ = new QTreeWidgetItem(selected_, {kSelectedRoot});
  auto* moves = new QVBoxLayout;
  // The first flag means towards the selection, the second means all units instead of the current
  // one.
  const std::pair<const char*, std::pair<bool, bool>> move_rows[] = {
      {">", {true, false}}, {">>", {true, true}}, {"<", {false, false}}, {"<<", {false, true}}};
  for (const auto& [caption, how] : move_rows) {
    auto* button = new QPushButton(caption, central);
    const auto [to_selection, all] = how;
    // Both flags are copied into the handler, because the loop's bindings no longer exist when the
    // button is clicked.
    connect(button, &QPushButton::clicked, this,
            [this, to_selection = to_selection, all = all] { Move(to_selection, all); });
    moves->addWidget(button);
    move_buttons_.push_back(button);
  }
  trees->addWidget(found_);
  trees->addLayout(moves);
  trees->addWidget(selected_);
  main->addLayout(trees);
  remove_ = new QAction(QStringLiteral("Remover"), this);
  selected_->setContextMenuPolicy(Qt::ActionsContextMenu);
  selected_->addAction(remove_);
  connect(remove_, &QAction::triggered, this, [this] { RemoveSelected(); });

  auto* fields = new QGridLayout;
  file_ = new QLineEdit(central);
  browse_ = new QPushButton("Procurar", central);
  connect(file_, &QLineEdit::editingFinished, this, [this] { CheckFile(); });
  connect(browse_, &QPushButton::clicked, this, [this] {
    // The dialog opens in the most specific folder that exists: the kind's folder under FW, then
    // FW, then the program's folder.
    QString start = Q(platform::ProgramFolder().string());
    const QString fw = start + "/FW";
    if (QFileInfo(fw).isDir()) start = fw;
    if (!kind_code_.empty()) {
      const QString kind = fw + "/" + Q(KindFolder(kind_code_));
      if (QFileInfo(kind).isDir()) start = kind;
    }
    const QString chosen = prompts_.choose_file
                               ? prompts_.choose_file(start)
                               : QFileDialog::getOpenFileName(
                                     this, QStringLiteral("Selecionar Firmware"), start,
                                     QStringLiteral("Firmware (*.bin);;Todos Arquvivos (*.*)"));
    // An empty name means the choice was cancelled, and the path already in the field stays.
    if (chosen.isEmpty()) return;
    file_->setText(chosen);
    // Setting the text from code does not emit editingFinished, so the check has to be called
    // here.
    CheckFile();
  });
  // Taken from the application's clock, so the default dates agree with the clock the rest of the
  // program is given.
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(dm_.Clock().Now().time_since_epoch())
          .count());
  start_date_ = new QDateEdit(now.date(), central);
  // The default span is one hour and may cross midnight: opened at 23:30, the end becomes 00:30 on
  // the next day.
  end_date_ = new QDateEdit(now.addSecs(3600).date(), central);
  start_time_ = new QLineEdit(now.time().toString("hh:mm"), central);
  end_time_ = new QLineEdit(now.addSecs(3600).time().toString("hh:mm"), central);
  start_date_->setProperty(kPickerTime, QTime(now.time().hour(), now.time().minute()));
  end_date_->setProperty(kPickerTime, QTime(now.addSecs(3600).time().hour(), now.addSecs(3600).time().minute()));
  for (QLineEdit* t : {start_time_, end_time_}) {
    // The mask only forces digits, so something like 25:70 can still be typed; CheckTime rejects
    // it.
    t->setInputMask("99:99");
    QDateEdit* date = t == start_time_ ? start_date_ : end_date_;
    connect(t, &QLineEdit::editingFinished, this, [this, t, date] { CheckTime(t, date); });
  }
  platform::IniFile ini(dm_.SettingsFile());
  // Two digits allow up to 99. CheckAttempts narrows the attempts to 1 to 10, while the
  // simultaneous field gets no further check in this window.
  auto* two_digits = new QRegularExpressionValidator(QRegularExpression("[0-9]{0,2}"), this);
  attempts_ = new QLineEdit(QString::number(dm_.Settings().max_attempts), central);
  simultaneous_ = new QLineEdit(QString::number(dm_.Settings().max_simultaneous), central);
  attempts_->setValidator(two_digits);
  simultaneous_->setValidator(two_digits);
  connect(attempts_, &QLineEdit::editingFinished, this, [this] { CheckAttempts(); });
  for (QLineEdit* field : {attempts_, simultaneous_, serial_min_, serial_max_}) field->installEventFilter(this);
  auto* filter_shown = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F1), this);
  connect(filter_shown, &QShortcut::activated, this, [this] { Message(FiltroAplicado(), false); });
  region_ = new QLineEdit("6", central);
  region_->setReadOnly(true);
  ignition_ = new QCheckBox(QStringLiteral("Checar Ignição"), central);
  ignition_->setChecked(true);
  telemetry_ = new QCheckBox(QStringLiteral("Baixar Telemetria"), central);
  send_ = new QPushButton(QStringLiteral("Enviar Região"), central);
  connect(send_, &QPushButton::clicked, this, [this] { Send(); });
  int row = 0;
  fields->addWidget(new QLabel("Arquivo"), row, 0);
  fields->addWidget(file_, row, 1, 1, 3);
  fields->addWidget(browse_, row++, 4);
  fields->addWidget(new QLabel("Data Inicial"), row, 0);
  fields->addWidget(start_date_, row, 1);
  fields->addWidget(start_time_, row, 2);
  fields->addWidget(new QLabel("Data Final"), row, 3);
  fields->addWidget(end_date_, row, 4);
  fields->addWidget(end_time_, row++, 5);
  fields->addWidget(new QLabel("Tentativas"), row, 0);
  fields->addWidget(attempts_, row, 1);
  fields->addWidget(new QLabel("Envios Simultâneos"), row, 2);
  fields->addWidget(simultaneous_, row, 3);
  fields->addWidget(new QLabel("Região"), row, 4);
  fields->addWidget(region_, row++, 5);
  fields->addWidget(ignition_, row, 0, 1, 2);
  fields->addWidget(telemetry_, row, 2, 1, 2);
  fields->addWidget(send_, row++, 4, 1, 2);
  // Stays when the caption turns to the campaign's status.
  version_ = new QLabel(Q(GetBuildInfo()), central);
  fields->addWidget(version_, row, 0, 1, 6);
  main->addLayout(fields);
  setCentralWidget(central);
  resize(1100, 700);
}

// A prompt supplied by the caller replaces the modal box, which lets the window run without anyone
// to close it.
void TFrmPrincipal::Message(const QString& text, bool error) {
  if (prompts_.message) return prompts_.message(text, error);
  if (error)
    QMessageBox::critical(this, windowTitle(), text);
  else
    QMessageBox::information(this, windowTitle(), text);
}

// No value means the operator cancelled, which differs from an empty password.
std::optional<QString> TFrmPrincipal::AskPassword() {
  if (prompts_.password) return prompts_.password();
  TFrmSenha dialog(this);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.Senha();
}

// Without a configured hash every request is refused before the operator is asked. The flag only
// selects the wording of that refusal.
bool TFrmPrincipal::PasswordAccepted(bool for_remove) {
  if (dm_.Settings().send_password_hash.empty()) {
    Message(QStringLiteral("Senha de envio não definida (SenhaEnvio): ") +
                (for_remove ? "nenhum envio pode ser removido" : "nenhum envio pode ser feito"),
            true);
    return false;
  }
  const auto typed = AskPassword();
  // A cancelled prompt is refused without a message from here.
  if (!typed) return false;
  if (CheckSendPassword(dm_.Settings(), typed->toStdString()) == PasswordCheck::kAccepted)
    return true;
  Message(QStringLiteral("Senha inválida"), true);
  return false;
}

void TFrmPrincipal::ChooseKind(int index) {
  // An index out of range throws here, before any state has changed.
  const auto& kind = DeviceKinds().at(static_cast<std::size_t>(index));
  kinds_[static_cast<std::size_t>(index)]->setChecked(true);
  kind_code_ = kind.code;
  long_length_ = kind.long_length;
  if (kind_code_ == "00") {
    telemetry_->setChecked(false);
  } else if (kind_code_ == "10" || kind_code_ == "03") {
    telemetry_->setChecked(false);
  }
  // The kind decides whether telemetry can be ticked and which nodes are drawn as targets, so both
  // are refreshed.
  UpdateEnabled();
  Paint();
}

void TFrmPrincipal::LoadCompanies() {
  company_->clear();
  // Runs parallel to the combo box entries, with slot 0 standing for all companies.
  company_codes_ = {0};
  company_->addItem("Todos");
  try {
    for (const auto& c : catalog_.Empresas()) {
      company_->addItem(Q(c.nome));
      // Negative codes are shifted up: -5 is kept as 999995, and the readers subtract 1000000
      // again from values above 999980, which covers -19 to -1.
      company_codes_.push_back(c.codigo < 0 ? c.codigo + 1'000'000 : c.codigo);
    }
  } catch (const std::exception& e) {
    Message(Q(e.what()), true);
  }
  // Runs after a catalog error as well, and leads on to LoadFound, so one call here refreshes all
  // three levels.
  LoadOperations();
}

void TFrmPrincipal::LoadOperations() {
  operation_->clear();
  operation_codes_ = {0};
  operation_->addItem("Todos");
  // An empty combo box reports index -1, which is treated as the entry for all.
  const int index = std::max(0, company_->currentIndex());
  try {
    // Left without a value when no company is chosen, which asks the catalog for operations
    // without naming one.
    std::optional<int> company;
    if (index > 0) {
      int code = company_codes_[static_cast<std::size_t>(index)];
      company = code > 999'980 ? code - 1'000'000 : code;
    }
    for (const auto& o : catalog_.Operacoes(company)) {
      operation_->addItem(Q(o.nome));
      operation_codes_.push_back(o.codigo);
    }
  } catch (const std::exception& e) {
    Message(Q(e.what()), true);
  }
  operation_->setCurrentIndex(0);
  LoadFound();
}

void TFrmPrincipal::LoadFound() {
  // Override cursors are stacked, so both the normal and the failing way out must restore this one
  // exactly once.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  for (QTreeWidgetItem* child : found_root_->takeChildren()) {
    // Entries are erased before the items are deleted, since jobs_ is keyed by address and a later
    // item could be given the same one. Deleting a unit deletes its device items too.
    jobs_.erase(child);
    for (int i = 0; i < child->childCount(); ++i) jobs_.erase(child->child(i));
    delete child;
  }
  try {
    std::vector<UnitRow> rows;
    const int operation = std::max(0, operation_->currentIndex());
    const int company = std::max(0, company_->currentIndex());
    // A chosen operation takes precedence over the company, which is only consulted when no
    // operation is selected.
    if (operation > 0)
      rows = catalog_.DispositivosOperacao(operation_codes_[static_cast<std::size_t>(operation)]);
    else if (company > 0) {
      int code = company_codes_[static_cast<std::size_t>(company)];
      rows = catalog_.Dispositivos(code > 999'980 ? code - 1'000'000 : code);
    } else
      rows = catalog_.TodosDispositivos();
    int count = 0;
    for (const auto& row : rows) {
      // Lets the window repaint and respond once per hundred rows during a long load.
      if (++count % 100 == 0) QApplication::processEvents();
      if (!RowPassesFilter(filter_->currentText().toStdString(), row)) continue;
      // For "AVLs" the range applies to the unit's own serial number. For "TR" the row passes here
      // and AddUnit applies the range to the installed devices.
      if (type_->currentText() == "AVLs" &&
          !SerialInRange(row.numero_serie, serial_min_->text().toLongLong(),
                         serial_max_->text().isEmpty() ? 99999999
                                                       : serial_max_->text().toLongLong()))
        continue;
      AddUnit(row);
    }
  } catch (const std::exception& e) {
    // Restored before the message, so that the box does not appear under a wait cursor.
    QApplication::restoreOverrideCursor();
    Message(Q(e.what()), true);
    return;
  }
  found_root_->setExpanded(true);
  found_->setCurrentItem(found_root_);
  Paint();
  QApplication::restoreOverrideCursor();
}

void TFrmPrincipal::AddUnit(const UnitRow& row) {
  const QString caption =
      Q(fmt::format("{} [{},{}]", row.numero_serie, row.versao_fw, row.versao_fw_key));
  // Units already selected are not listed twice. The comparison is by prefix, because a caption in
  // the selection may have attempts and state text appended.
  for (int i = 0; i < selected_root_->childCount(); ++i)
    if (selected_root_->child(i)->text(0).startsWith(caption)) return;
  auto installed = catalog_.DispositivosInstaladosAVL(row.codigo);
  if (type_->currentText() == "TR") {
    auto kept = KeyboardRangeRule(installed, serial_min_->text().toLongLong(),
                                  serial_max_->text().isEmpty() ? 99999999
                                                                : serial_max_->text().toLongLong());
    // No result drops the whole unit; otherwise the returned list replaces the installed devices
    // shown below it.
    if (!kept) return;
    installed = *kept;
  }
  auto* unit = new QTreeWidgetItem(found_root_, {caption});
  jobs_[unit] = std::make_shared<TAVL>(row.codigo, row.numero_serie, row.identificador,
                                       caption.toStdString());
  for (const auto& d : installed) {
    const std::string child_caption = fmt::format("{} ({})", d.descricao, d.numero_serie);
    auto* item = new QTreeWidgetItem(unit, {Q(child_caption)});
    // The job receives the serial number of the unit that carries the device; the device's own
    // number appears only in the caption.
    jobs_[item] = std::make_shared<TDispositivo>(d.codigo_dispositivo, row.numero_serie,
                                                 d.identificador, child_caption, row.codigo);
  }
}

Job TFrmPrincipal::JobOf(QTreeWidgetItem* item) const {
  // The two root items have no entry, so they yield null like an unknown item.
  auto it = jobs_.find(item);
  return it == jobs_.end() ? nullptr : it->second;
}

// Turns a unit, or a device below it, into the unit. Null and the root items give null.
QTreeWidgetItem* TFrmPrincipal::RootChildOf(QTreeWidgetItem* item) const {
  if (!item || !item->parent()) return nullptr;
  return item->parent()->parent() ? item->parent() : item;
}

// Tries the item itself, then the parent if the item is a leaf, or else the children in order. A
// keyboard item thus leads to its unit when the kind is "00", and a unit leads to its first device
// of the chosen kind.
QTreeWidgetItem* TFrmPrincipal::NodeOfKind(QTreeWidgetItem* item) const {
  if (!item) return nullptr;
  auto is_kind = [this](QTreeWidgetItem* i) {
    const Job job = JobOf(i);
    return job && job->Identificador() == kind_code_;
  };
  if (is_kind(item)) return item;
  if (item->childCount() == 0) return item->parent() && is_kind(item->parent()) ? item->parent() : nullptr;
  for (int i = 0; i < item->childCount(); ++i)
    if (is_kind(item->child(i))) return item->child(i);
  return nullptr;
}

// Unlike NodeOfKind this only looks downwards. If a unit carries two devices of the kind, the
// first one is the target and the second is ignored.
Job TFrmPrincipal::JobOfKind(QTreeWidgetItem* root_child) const {
  if (!root_child) return nullptr;
  const Job job = JobOf(root_child);
  if (job && job->Identificador() == kind_code_) return job;
  for (int i = 0; i < root_child->childCount(); ++i) {
    const Job child = JobOf(root_child->child(i));
    if (child && child->Identificador() == kind_code_) return child;
  }
  return nullptr;
}

// Moves the whole unit even when the node is one of its devices, and resets the jobs of both
// levels so that nothing from an earlier campaign is carried along.
void TFrmPrincipal::MoveNode(QTreeWidgetItem* node, QTreeWidgetItem* to_root) {
  QTreeWidgetItem* unit = RootChildOf(node);
  if (!unit) return;
  if (const Job job = JobOf(unit)) job->Reset();
  for (int i = 0; i < unit->childCount(); ++i)
    if (const Job job = JobOf(unit->child(i))) job->Reset();
  // removeChild detaches without deleting, so the addresses used as keys in jobs_ stay valid in
  // the other tree.
  unit->parent()->removeChild(unit);
  to_root->insertChild(InsertPosition(to_root, unit->text(0)), unit);
}

void TFrmPrincipal::Move(bool to_selection, bool all) {
  if (dm_.Campaign()) return;
  QTreeWidget* from = to_selection ? found_ : selected_;
  QTreeWidgetItem* from_root = to_selection ? found_root_ : selected_root_;
  QTreeWidgetItem* to_root = to_selection ? selected_root_ : found_root_;
  if (all) {
    // Collected first, because moving a unit shifts the child indexes this loop walks over.
    std::vector<QTreeWidgetItem*> nodes;
    for (int i = 0; i < from_root->childCount(); ++i)
      if (QTreeWidgetItem* node = NodeOfKind(from_root->child(i))) nodes.push_back(node);
    for (QTreeWidgetItem* node : nodes) MoveNode(node, to_root);
  } else if (QTreeWidgetItem* node = NodeOfKind(from->currentItem())) {
    MoveNode(node, to_root);
  }
  to_root->setExpanded(true);
  // Units that have just entered the selection get their attempts and state text here.
  RefreshCaptions();
  UpdateEnabled();
  Paint();
}

bool TFrmPrincipal::CheckFile() {
  const QString name = file_->text();
  // An empty field passes, so leaving it blank raises no error while the form is being filled in;
  // Send makes its own check for a missing file.
  if (name.isEmpty()) return true;
  const QFileInfo info(name);
  if (!info.exists()) {
    Message(QStringLiteral("O arquivo informado não existe"), true);
    return false;
  }
  if (!FileNameFitsKind(name.toStdString(), kind_code_)) {
    Message(QStringLiteral(
                "O nome do arquivo não inicia com a nomenclatura esperada para o tipo selecionado"),
            true);
    return false;
  }
  // A returned text is the reason for refusal. The size comes from the file's metadata, so the
  // image is not read here.
  if (auto refusal =
          ImageRefusal(kind_code_, long_length_, static_cast<std::size_t>(info.size()))) {
    Message(Q(*refusal), true);
    return false;
  }
  return true;
}

// Corrects the field and still returns false, so Send stops and the operator sees the new value
// before trying again. Typing 15 gives 10; empty text reads as 0 and gives 01.
bool TFrmPrincipal::CheckAttempts() {
  const int value = attempts_->text().toInt();
  if (value > 10) {
    Message(QStringLiteral("São permitidas no máximo 10 tentativas"), false);
    attempts_->setText("10");
    return false;
  }
  if (value < 1) {
    Message(QStringLiteral("Deve ter no mínimo 1 tentativa"), false);
    attempts_->setText("01");
    return false;
  }
  return true;
}

bool TFrmPrincipal::CheckTime(QLineEdit* field, QDateEdit* date) {
  // The picker keeps the time of day beside its date.
  const QTime time = QTime::fromString(field->text(), "hh:mm");
  if (time.isValid()) {
    date->setProperty(kPickerTime, time);
    return true;
  }
  Message(QStringLiteral("Horário Inválido"), true);
  // Goes back to the last valid time: after 14:30 was accepted, typing 25:70 brings 14:30 back.
  field->setText(date->property(kPickerTime).toTime().toString("hh:mm"));
  field->setFocus();
  return false;
}

QString TFrmPrincipal::FiltroAplicado() const {
  const auto number = [](const QLineEdit* field) {
    // Empty or unreadable text is shown as -1, which sets it apart from a typed 0.
    bool ok = false;
    const int value = field->text().toInt(&ok);
    return ok ? value : -1;
  };
  const int company = company_->currentIndex();
  // This is the code as stored in company_codes_, so a negative company code appears in its
  // shifted form. The operation is shown by its position in the list, not by its code.
  const int company_code =
      company >= 0 && company < static_cast<int>(company_codes_.size()) ? company_codes_[static_cast<std::size_t>(company)] : 0;
  return Q(fmt::format("Filtro Aplicado: \nEmpresa........ [{}] \nOperação....... [{}] \nFiltro............. "
                       "[{}] \nTipoDisp......... [{}] \nNumSerieMin....... [{}] \nNumSerieMax...... [{}]",
                       company_code, operation_->currentIndex(), filter_->currentText().toStdString(),
                       type_->currentText().toStdString(), number(serial_min_), number(serial_max_)));
}

bool TFrmPrincipal::eventFilter(QObject* watched, QEvent* event) {
  // Entering or clicking a number field selects its whole text.
  if (event->type() == QEvent::FocusIn || event->type() == QEvent::MouseButtonRelease)
    if (auto* field = qobject_cast<QLineEdit*>(watched))
      QTimer::singleShot(0, field, [field] { field->selectAll(); });
  // The event is passed on, not consumed. The selection is deferred to the next turn of the event
  // loop, so that the field's own handling of the click does not undo it.
  return QMainWindow::eventFilter(watched, event);
}

// Checks run from cheapest to most demanding, and the password comes last, so it is asked for only
// when the request could otherwise start.
void TFrmPrincipal::Send() {
  if (dm_.Campaign()) return;
  if (!CheckFile()) return;
  if (selected_root_->childCount() == 0) {
    Message(QStringLiteral("Informe ao menos um dispositivo"), false);
    return;
  }
  const QDateTime start(start_date_->date(), QTime::fromString(start_time_->text(), "hh:mm"));
  const QDateTime end(end_date_->date(), QTime::fromString(end_time_->text(), "hh:mm"));
  // Equal times are refused as well, since the span would be empty.
  if (!start.isValid() || !end.isValid() || end <= start) {
    Message(QStringLiteral("Data Final deve ser maior que a Data Inicial"), false);
    return;
  }
  // CheckFile lets an empty name through, so it is caught here.
  if (file_->text().isEmpty() || !QFileInfo::exists(file_->text())) {
    file_->setFocus();
    file_->selectAll();
    Message(QStringLiteral("Informe um arquivo válido"), false);
    return;
  }
  if (!CheckAttempts()) return;
  if (!PasswordAccepted(false)) return;

  CampaignParams params;
  for (int i = 0; i < selected_root_->childCount(); ++i) {
    QTreeWidgetItem* child = selected_root_->child(i);
    // The campaign gets the same job objects that jobs_ holds, which is how its progress reaches
    // the captions. A unit without a node of the kind is logged and left out.
    if (const Job job = JobOfKind(child))
      params.jobs.push_back(job);
    else
      dm_.Log().Adicionar(child->text(0).toStdString() + " -> dado em branco");
  }
  // Binary mode keeps the image bytes unchanged on platforms that translate line endings. The
  // campaign works on this copy, so later changes to the file do not affect it.
  std::ifstream in(file_->text().toStdString(), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  params.image = bytes.str();
  params.max_attempts = attempts_->text().isEmpty() ? 2 : attempts_->text().toInt();
  params.max_simultaneous = simultaneous_->text().isEmpty() ? 5 : simultaneous_->text().toInt();
  params.region = region_->text().toStdString();
  // Both ends are converted from local date and time to milliseconds since the epoch.
  params.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(start.toMSecsSinceEpoch()));
  params.end = std::chrono::system_clock::time_point(std::chrono::milliseconds(end.toMSecsSinceEpoch()));
  params.kind_code = kind_code_;
  params.check_ignition = ignition_->isChecked();
  // The box counts only for kind "00", whatever its state for other kinds.
  params.telemetry = telemetry_->isChecked() && kind_code_ == "00";
  params.long_length = long_length_;
  try {
    dm_.StartCampaign(std::move(params));
  } catch (const std::exception& e) {
    // A refused start leaves the form enabled and the timer idle, so the operator can correct the
    // input and send again.
    Message(Q(e.what()), true);
    return;
  }
  UpdateEnabled();
  progress_.start();
}

void TFrmPrincipal::RemoveSelected() {
  auto campaign = dm_.Campaign();
  if (!campaign) return;
  // The target is found from the current item whether the unit or one of its devices is
  // highlighted.
  const Job job = JobOfKind(RootChildOf(selected_->currentItem()));
  if (!job || !Eligible(job->Estado())) {
    Message(QStringLiteral("Não pode remover envio de firwmare case esteja enviando ou aguardando "
                           "baixa de histórico"),
            false);
    return;
  }
  // The campaign can still refuse after the check above, because the job may change state while
  // the password is typed. A cancelled or wrong password ends in the same message.
  if (!PasswordAccepted(true) || !campaign->CancelarJob(*job))
    Message(QStringLiteral(
                "Não foi possível remover o envio do firmware - Verifique o status de envio"),
            false);
  RefreshCaptions();
}

// After two of five attempts, " » [2,5] - " and the state text follow the job's caption. The whole
// text is rebuilt, so a packet count written by ShowPackets lasts until the next refresh.
void TFrmPrincipal::RefreshCaptions() {
  for (int i = 0; i < selected_root_->childCount(); ++i) {
    QTreeWidgetItem* child = selected_root_->child(i);
    if (const Job job = JobOfKind(child))
      child->setText(0, Q(fmt::format("{} » [{},{}] - {}", job->Caption(), job->Tentativas(),
                                      attempts_->text().toStdString(), job->Texto())));
  }
}

void TFrmPrincipal::Tick() {
  progress_.stop();
  auto campaign = dm_.Campaign();
  if (!campaign) return;
  setWindowTitle(Q(fmt::format("{} - {}", kTitle.toStdString(), campaign->StatusText())));
  RefreshCaptions();
  Paint();
  // Rearmed only while the campaign runs. Otherwise control falls through to the closing steps,
  // which therefore happen once.
  if (campaign->Running()) {
    progress_.start();
    return;
  }
  // Releases this handle first, so that it does not keep the campaign alive beyond EndCampaign.
  campaign.reset();
  dm_.EndCampaign();
  // The jobs outlive the campaign because jobs_ shares them, so their final times can still be
  // logged.
  for (int i = 0; i < selected_root_->childCount(); ++i)
    if (const Job job = JobOfKind(selected_root_->child(i)))
      dm_.Log().Adicionar(fmt::format("{} {}", job->Caption(), DateTimeText(job->DataHoraEstado())));
  UpdateEnabled();
}

// Must be called after a change of campaign, selection or kind, as nothing else updates these
// states. The filter fields are left out, so the found list can be reloaded during a campaign.
void TFrmPrincipal::UpdateEnabled() {
  const bool campaign = dm_.Campaign() != nullptr;
  const bool selection_empty = selected_root_->childCount() == 0;
  // The kind is locked while units are selected, since they were chosen for having a node of that
  // kind.
  for (QRadioButton* k : kinds_) k->setEnabled(!campaign && selection_empty);
  for (QPushButton* b : move_buttons_) b->setEnabled(!campaign);
  send_->setEnabled(!campaign);
  attempts_->setEnabled(!campaign);
  file_->setEnabled(!campaign);
  browse_->setEnabled(!campaign);
  simultaneous_->setEnabled(!campaign);
  ignition_->setEnabled(!campaign);
  telemetry_->setEnabled(kind_code_ == "00" && !campaign);
  remove_->setEnabled(campaign);
}

void TFrmPrincipal::Paint() {
  // Held in a std::function so that the lambda can call itself for the children.
  std::function<void(QTreeWidgetItem*)> paint = [&](QTreeWidgetItem* item) {
    const Job job = JobOf(item);
    QFont font = item->font(0);
    font.setItalic(false);
    font.setBold(false);
    // Font and colour start from the defaults on each pass, so marks from an earlier state do not
    // linger.
    QBrush brush = palette().text();
    if (job && job->Identificador() == kind_code_) {
      switch (job->Estado()) {
        case kAguardandoBaixaHistorico: font.setItalic(true); break;
        case kEnviando: font.setBold(true); break;
        case kOk: brush = QBrush(Qt::darkGreen); break;
        case kCancelado:
        case kTentativasExcedidas: brush = QBrush(Qt::red); break;
        default: break;
      }
    } else if (item->parent()) {
      // Nodes that are not targets turn grey, including a unit whose device is the target; the
      // roots keep the normal colour.
      brush = QBrush(Qt::gray);
    }
    item->setFont(0, font);
    item->setForeground(0, brush);
    for (int i = 0; i < item->childCount(); ++i) paint(item->child(i));
  };
  paint(found_root_);
  paint(selected_root_);
}

// Finds the node whose job code equals the command code, among units and their devices. A late
// notice for a job no longer in the selection changes nothing.
void TFrmPrincipal::ShowPackets(int command_code, const QString& packets) {
  for (int i = 0; i < selected_root_->childCount(); ++i) {
    QTreeWidgetItem* child = selected_root_->child(i);
    std::vector<QTreeWidgetItem*> nodes = {child};
    for (int k = 0; k < child->childCount(); ++k) nodes.push_back(child->child(k));
    for (QTreeWidgetItem* node : nodes) {
      const Job job = JobOf(node);
      if (job && job->Codigo() == command_code) {
        node->setText(0, Q(job->Caption()) + QStringLiteral(" » ") + packets);
        return;
      }
    }
  }
}

void TFrmPrincipal::closeEvent(QCloseEvent* event) {
  platform::IniFile ini(dm_.SettingsFile());
  // Empty fields are saved as 2 attempts and 5 simultaneous sends, the same defaults Send uses.
  WriteLimits(ini, attempts_->text().isEmpty() ? 2 : attempts_->text().toInt(),
              simultaneous_->text().isEmpty() ? 5 : simultaneous_->text().toInt());
  // Stopped before the campaign is ended, so that no further tick is scheduled for a closing
  // window.
  progress_.stop();
  dm_.EndCampaign();
  event->accept();
}

}  // namespace quorvel::firmware
