#pragma once
// TFrmPrincipal: the operator's window. Devices found in the catalog are moved into the selection,
// a kind, a file, a time window and the limits are chosen, and the campaign is started, followed
// and its devices removed; TFrmSenha asks for the send password.
#include <QDateEdit>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "firmware/core/catalog.h"
#include "firmware/core/dm_principal.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace quorvel::firmware {

class TFrmSenha final : public QDialog {
  Q_OBJECT
 public:
  explicit TFrmSenha(QWidget* parent = nullptr);
  QString Senha() const;

 private:
  QLineEdit* senha_;
};

// What the window asks of the operator; tests answer without dialogs.
struct OperatorPrompts {
  // A message box: `error` for errors, else information.
  std::function<void(const QString& text, bool error)> message;
  // The password dialog: nothing when cancelled.
  std::function<std::optional<QString>()> password;
  // The file dialog: empty when cancelled.
  std::function<QString(const QString& start_folder)> choose_file;
};

struct DeviceKind {
  const char* caption;
  const char* code;
  bool long_length;
};
const std::vector<DeviceKind>& DeviceKinds();

class TFrmPrincipal final : public QMainWindow {
  Q_OBJECT
 public:
  TFrmPrincipal(TdmPrincipal& dm, DeviceCatalog& catalog, OperatorPrompts prompts = {});
  ~TFrmPrincipal() override;

  // The operator's actions, also driven by tests.
  void ChooseKind(int index);
  void LoadFound();
  // ">" ">>" "<" "<<".
  void Move(bool to_selection, bool all);
  // The file test; false (after the message) when the file cannot be used.
  bool CheckFile();
  // Leaving the attempts field; true when it held 1..10.
  bool CheckAttempts();
  bool CheckTime(QLineEdit* field, QDateEdit* date);
  // What Ctrl+Alt+F1 shows.
  QString FiltroAplicado() const;
  // "Enviar Região".
  void Send();
  // "Remover" on the selected device of the selection.
  void RemoveSelected();
  // The progress timer's tick.
  void Tick();

  QTreeWidget* Found() const { return found_; }
  QTreeWidget* Selection() const { return selected_; }
  QLineEdit* FileField() const { return file_; }
  QLineEdit* AttemptsField() const { return attempts_; }
  QLineEdit* SimultaneousField() const { return simultaneous_; }
  QLineEdit* SerialMinField() const { return serial_min_; }
  QLineEdit* SerialMaxField() const { return serial_max_; }
  QLineEdit* StartTimeField() const { return start_time_; }
  QDateEdit* StartDate() const { return start_date_; }
  QComboBox* TypeCombo() const { return type_; }
  QComboBox* FilterCombo() const { return filter_; }
  QPushButton* SendButton() const { return send_; }
  QLabel* VersionLabel() const { return version_; }
  QCheckBox* IgnitionBox() const { return ignition_; }
  std::string KindCode() const { return kind_code_; }
  Job JobOf(QTreeWidgetItem* item) const;

 signals:
  void PacketsArrived(int command_code, QString packets);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildWidgets();
  void LoadCompanies();
  void LoadOperations();
  void AddUnit(const UnitRow& row);
  QTreeWidgetItem* RootChildOf(QTreeWidgetItem* item) const;
  QTreeWidgetItem* NodeOfKind(QTreeWidgetItem* item) const;
  Job JobOfKind(QTreeWidgetItem* root_child) const;
  void MoveNode(QTreeWidgetItem* node, QTreeWidgetItem* to_root);
  void RefreshCaptions();
  void UpdateEnabled();
  void Paint();
  void ShowPackets(int command_code, const QString& packets);
  void Message(const QString& text, bool error);
  std::optional<QString> AskPassword();
  bool PasswordAccepted(bool for_remove);

  TdmPrincipal& dm_;
  DeviceCatalog& catalog_;
  OperatorPrompts prompts_;
  std::string kind_code_ = "00";
  bool long_length_ = true;
  std::vector<QRadioButton*> kinds_;
  QComboBox* company_ = nullptr;
  QComboBox* operation_ = nullptr;
  QComboBox* filter_ = nullptr;
  QComboBox* type_ = nullptr;
  QLineEdit* serial_min_ = nullptr;
  QLineEdit* serial_max_ = nullptr;
  QTreeWidget* found_ = nullptr;
  QTreeWidget* selected_ = nullptr;
  QTreeWidgetItem* found_root_ = nullptr;
  QTreeWidgetItem* selected_root_ = nullptr;
  std::vector<QPushButton*> move_buttons_;
  QLineEdit* file_ = nullptr;
  QPushButton* browse_ = nullptr;
  QDateEdit* start_date_ = nullptr;
  QLineEdit* start_time_ = nullptr;
  QLabel* version_ = nullptr;
  QDateEdit* end_date_ = nullptr;
  QLineEdit* end_time_ = nullptr;
  QLineEdit* attempts_ = nullptr;
  QLineEdit* simultaneous_ = nullptr;
  QLineEdit* region_ = nullptr;
  QCheckBox* ignition_ = nullptr;
  QCheckBox* telemetry_ = nullptr;
  QPushButton* send_ = nullptr;
  QAction* remove_ = nullptr;
  QTimer progress_;
  std::map<QTreeWidgetItem*, Job> jobs_;
  std::vector<int> company_codes_;
  std::vector<int> operation_codes_;
};

}  // namespace quorvel::firmware
