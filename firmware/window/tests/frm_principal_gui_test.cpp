// The window's selection rules and a campaign started and cancelled from it, under the offscreen
// platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <fstream>

#include "firmware/core/campaign_file.h"
#include "firmware/window/frm_principal.h"
#include "platform/console/console_password.h"
#include "testing/broker/recording_broker.h"
#include "testing/fake_clock.h"
#include "testing/services.h"
#include "testing/wait.h"

namespace quorvel::firmware {
namespace {

namespace fs = std::filesystem;

// Built on the first call and shared by every test, since Qt allows one application object per
// process. QApplication keeps references to argc and argv, so both are static and outlive it. The
// platform variable has to be set before construction, which is when Qt picks its platform plugin.
QApplication& App() {
  static int argc = 1;
  static char name[] = "firmware_window_gui_tests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication app(argc, argv);
  return app;
}

// Three fixed units, returned whatever company or operation is asked for, so differences between
// lists in these tests come from the window's own filtering. Units 101 and 102 carry a keyboard;
// 103 has only an RFID reader and therefore drops out whenever keyboards are wanted.
class FakeCatalog final : public DeviceCatalog {
 public:
  std::vector<NamedCode> Empresas() override { return {{7, "Viação Teste"}}; }
  std::vector<NamedCode> Operacoes(std::optional<int>) override { return {}; }
  std::vector<UnitRow> TodosDispositivos() override {
    return {{101, "AVL00101", "T", "D", "1.0", "00", "k1"},
            {102, "AVL00102", "T", "D", "1.0", "00", "k1"},
            {103, "AVL00103", "F", "I", "1.0", "00", "k1"}};
  }
  std::vector<UnitRow> Dispositivos(int) override { return TodosDispositivos(); }
  std::vector<UnitRow> DispositivosOperacao(int) override { return TodosDispositivos(); }
  std::vector<InstalledRow> DispositivosInstaladosAVL(int unit) override {
    switch (unit) {
      case 101: return {{501, "Teclado", "10", "KB150"}, {601, "RFID", "13", "RF1"}};
      case 102: return {{502, "Teclado", "10", "KB250"}};
      default: return {{603, "RFID", "13", "RF3"}};
    }
  }
};

// Answers that no vehicle is connected, so a started campaign parks its jobs in
// kVeiculoDesconectado instead of sending.
class DisconnectedQuestions final : public DeviceQuestions {
 public:
  bool Conectado(int) override { return false; }
  bool IgnicaoDesligada(int) override { return false; }
};

// Wires a real TdmPrincipal and window to a fake clock, broker and catalog. The prompts are
// answered from members: messages collect in messages_, and the password is whatever typed_ holds
// at that moment.
class FrmPrincipalTest : public ::testing::Test {
 protected:
  explicit FrmPrincipalTest(bool with_password = true) {
    App();
    settings_ = folder_.path() / "brondel.dat";
    // The settings are written before TdmPrincipal receives their path. The temporary stream
    // closes at the end of the statement, so the content is on disk by then. Without a password
    // the SenhaEnvio key is absent altogether, not empty.
    std::ofstream(settings_) << "[Configuracao]\n"
                             << (with_password
                                     ? "SenhaEnvio=" + platform::HashConsolePassword("segredo", 1000)
                                     : std::string())
                             << "\n";
    dm_ = std::make_unique<TdmPrincipal>(clock_, settings_, std::make_unique<DisconnectedQuestions>(),
                                         &broker_);
    OperatorPrompts prompts;
    prompts.message = [this](const QString& text, bool) { messages_.push_back(text.toStdString()); };
    // Reads typed_ on each call, so a test can change the answer between two sends; nullopt would
    // stand for a cancelled dialog.
    prompts.password = [this]() -> std::optional<QString> { return typed_; };
    window_ = std::make_unique<TFrmPrincipal>(*dm_, catalog_, prompts);
  }
  ~FrmPrincipalTest() override {
    // The window holds a reference to *dm_, so it goes first. Resetting both here, rather than
    // leaving it to member destruction, also keeps messages_ and typed_ alive meanwhile: they are
    // declared after window_ and would otherwise be destroyed before it, while its prompts still
    // point at them.
    window_.reset();
    dm_.reset();
  }

  // Reads only the direct children of the tree's single root, which are the units; the devices
  // below them are not listed.
  std::vector<std::string> Captions(QTreeWidget* tree) const {
    std::vector<std::string> out;
    QTreeWidgetItem* root = tree->topLevelItem(0);
    for (int i = 0; i < root->childCount(); ++i) out.push_back(root->child(i)->text(0).toStdString());
    return out;
  }
  fs::path File(const std::string& name, std::size_t size = 100) {
    const fs::path file = folder_.path() / name;
    std::ofstream(file, std::ios::binary) << std::string(size, 'f');
    return file;
  }

  testing::TempFolder folder_{"brondelgui"};
  testing::FakeClock clock_;
  testing::RecordingBroker broker_;
  FakeCatalog catalog_;
  fs::path settings_;
  std::unique_ptr<TdmPrincipal> dm_;
  std::unique_ptr<TFrmPrincipal> window_;
  std::vector<std::string> messages_;
  std::optional<QString> typed_ = QStringLiteral("segredo");
};

TEST_F(FrmPrincipalTest, KeyboardRangeListsOnlyUnitsWhoseKeyboardIsInside) {
  // For "TR" the range applies to the keyboard's serial, not the unit's: KB150 lies within 100 to
  // 200, KB250 does not, and unit 103 has no keyboard to compare.
  window_->TypeCombo()->setCurrentText("TR");
  window_->SerialMinField()->setText("100");
  window_->SerialMaxField()->setText("200");
  window_->LoadFound();
  EXPECT_EQ(Captions(window_->Found()), (std::vector<std::string>{"AVL00101 [1.0,k1]"}));

  // For "AVLs" the range applies to the unit's own serial. The minimum is expected to be
  // exclusive: with 101 typed, AVL00101 is left out and the list starts at AVL00102.
  window_->TypeCombo()->setCurrentText("AVLs");
  window_->SerialMinField()->setText("101");
  window_->SerialMaxField()->setText("99999999");
  window_->LoadFound();
  EXPECT_EQ(Captions(window_->Found()),
            (std::vector<std::string>{"AVL00102 [1.0,k1]", "AVL00103 [1.0,k1]"}));

  // The range typed above still applies. AVL00103 alone remains although DisconnectedQuestions
  // reports every unit as disconnected, so the filter is expected to go by the catalog row, where
  // this unit differs with "F" and "I".
  window_->FilterCombo()->setCurrentText("AVLS DESCONECTADOS");
  window_->LoadFound();
  EXPECT_EQ(Captions(window_->Found()), (std::vector<std::string>{"AVL00103 [1.0,k1]"}));
}

TEST_F(FrmPrincipalTest, FileNamesMustFitTheKind) {
  struct Case {
    int kind;
    std::string file;
    std::size_t size;
    const char* message;  // empty: accepted
  };
  // The prefix is matched without regard to case, so kbd_v2.bin suits kind 2 but not kind 0. 65536
  // bytes is one more than the limit for peripherals. An empty field is accepted without a
  // message.
  const Case cases[] = {
      {2, "kbd_v2.bin", 100, ""},
      {0, "kbd_v2.bin", 100,
       "O nome do arquivo não inicia com a nomenclatura esperada para o tipo selecionado"},
      {0, "AVL_v9.bin", 100, ""},
      {2, "KBD_grande.bin", 65536, "O arquivo tem 65536 bytes; para periféricos o limite é 65535 bytes"},
      {2, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    messages_.clear();
    window_->ChooseKind(c.kind);
    window_->FileField()->setText(c.file.empty() ? QString() : QString::fromStdString(File(c.file, c.size).string()));
    EXPECT_EQ(window_->CheckFile(), std::string(c.message).empty());
    EXPECT_EQ(messages_, std::string(c.message).empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{c.message});
  }
  messages_.clear();
  // Kind 2 is still chosen from the last case and the name fits it, so the missing file is the
  // only possible complaint.
  window_->FileField()->setText(QString::fromStdString((folder_.path() / "KBD_falta.bin").string()));
  EXPECT_FALSE(window_->CheckFile());
  EXPECT_EQ(messages_, std::vector<std::string>{"O arquivo informado não existe"});
}

TEST_F(FrmPrincipalTest, AttemptsStayWithinOneToTen) {
  struct Case {
    const char* typed;
    const char* message;
    const char* after;
  };
  // A value out of range is replaced by the nearest limit: 11 becomes "10", while 0 and an empty
  // field become "01". A valid value stays as typed.
  const Case cases[] = {
      {"11", "São permitidas no máximo 10 tentativas", "10"},
      {"0", "Deve ter no mínimo 1 tentativa", "01"},
      {"", "Deve ter no mínimo 1 tentativa", "01"},
      {"5", "", "5"},
  };
  for (const auto& c : cases) {
    messages_.clear();
    window_->AttemptsField()->setText(c.typed);
    EXPECT_EQ(window_->CheckAttempts(), std::string(c.message).empty());
    EXPECT_EQ(messages_, std::string(c.message).empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{c.message});
    EXPECT_EQ(window_->AttemptsField()->text().toStdString(), c.after);
  }
}

TEST_F(FrmPrincipalTest, CaptionTimeFieldsAndAppliedFilter) {
  EXPECT_EQ(window_->windowTitle().toStdString(),
            "Atualização de Firmwares - Velmira" + GetBuildInfo());
  EXPECT_EQ(GetBuildInfo().rfind("[ActiveMQ*] ", 0), 0u);

  // A first mistyped time gives back the time the picker holds, not midnight.
  const QString shown = window_->StartTimeField()->text();
  window_->StartTimeField()->setText("25:61");
  EXPECT_FALSE(window_->CheckTime(window_->StartTimeField(), window_->StartDate()));
  EXPECT_EQ(messages_, std::vector<std::string>{"Horário Inválido"});
  EXPECT_EQ(window_->StartTimeField()->text(), shown);
  // An accepted time becomes the one to fall back on, so the invalid 99:99 below brings back
  // 07:45.
  window_->StartTimeField()->setText("07:45");
  EXPECT_TRUE(window_->CheckTime(window_->StartTimeField(), window_->StartDate()));
  window_->StartTimeField()->setText("99:99");
  window_->CheckTime(window_->StartTimeField(), window_->StartDate());
  EXPECT_EQ(window_->StartTimeField()->text().toStdString(), "07:45");

  // An empty serial limit is reported as -1, and a typed one as its number.
  window_->SerialMinField()->setText("");
  window_->SerialMaxField()->setText("500");
  window_->FilterCombo()->setCurrentText("AVLS CONECTADOS");
  EXPECT_EQ(window_->FiltroAplicado().toStdString(),
            "Filtro Aplicado: \nEmpresa........ [0] \nOperação....... [0] \nFiltro............. "
            "[AVLS CONECTADOS] \nTipoDisp......... [AVLs] \nNumSerieMin....... [-1] \nNumSerieMax...... [500]");
  EXPECT_EQ(KindFolder("03"), "Jiga");
  EXPECT_EQ(KindFolder("10"), "TR");
}

TEST_F(FrmPrincipalTest, CampaignStartedAndCancelledFromTheWindow) {
  window_->ChooseKind(2);  // keyboards
  window_->LoadFound();
  window_->Move(true, true);
  // Moving everything takes only units holding a device of the chosen kind, so 103 stays behind.
  EXPECT_EQ(Captions(window_->Found()), (std::vector<std::string>{"AVL00103 [1.0,k1]"}));
  ASSERT_EQ(window_->Selection()->topLevelItem(0)->childCount(), 2);
  window_->FileField()->setText(QString::fromStdString(File("KBD_v3.bin").string()));
  window_->IgnitionBox()->setChecked(false);

  // A wrong password must give one message and leave no campaign behind.
  typed_ = QStringLiteral("errada");
  window_->Send();
  EXPECT_EQ(messages_, std::vector<std::string>{"Senha inválida"});
  EXPECT_EQ(dm_->Campaign(), nullptr);

  typed_ = QStringLiteral("segredo");
  window_->Send();
  auto campaign = dm_->Campaign();
  ASSERT_NE(campaign, nullptr);
  EXPECT_FALSE(window_->SendButton()->isEnabled());
  // The vehicles are not connected: every job waits for its next try, and may be removed.
  QTreeWidgetItem* root = window_->Selection()->topLevelItem(0);
  // The job belongs to the device node under the unit, hence the extra child(0).
  auto job_of = [&](int i) { return window_->JobOf(root->child(i)->child(0)); };
  // Time stands still unless the test advances the clock, so each poll moves it by 100 ms.
  ASSERT_TRUE(testing::WaitUntil([&] {
    clock_.Advance(std::chrono::milliseconds(100));
    return job_of(0)->Estado() == kVeiculoDesconectado &&
           job_of(1)->Estado() == kVeiculoDesconectado;
  }));
  messages_.clear();
  for (int i = 0; i < 2; ++i) {
    window_->Selection()->setCurrentItem(root->child(i));
    window_->RemoveSelected();
  }
  EXPECT_TRUE(messages_.empty());
  // Drops the test's own pointer, so that it does not keep the campaign alive while waiting for
  // dm_ to release it.
  campaign.reset();
  ASSERT_TRUE(testing::WaitUntil([&] {
    clock_.Advance(std::chrono::milliseconds(100));
    // The window learns of the campaign's progress through Tick, called by hand here; once the
    // campaign is gone, sending is enabled again.
    window_->Tick();
    return dm_->Campaign() == nullptr;
  }));
  EXPECT_TRUE(window_->SendButton()->isEnabled());
  EXPECT_EQ(window_->windowTitle().toStdString().rfind("Atualização de Firmwares - Velmira - ", 0), 0u);
  EXPECT_EQ(window_->VersionLabel()->text().toStdString(), GetBuildInfo());
  // Removed devices stay in the selection, with the cancellation shown in their caption.
  for (const auto& caption : Captions(window_->Selection()))
    EXPECT_NE(caption.find("Cancelado por usuário ou timeout de agendamento"), std::string::npos)
        << caption;
  EXPECT_TRUE(broker_.MessagesOf("Solicitar").empty());
}

class FrmPrincipalWithoutPassword : public FrmPrincipalTest {
 protected:
  FrmPrincipalWithoutPassword() : FrmPrincipalTest(false) {}
};

// The typed password is still "segredo", but with none configured the send is refused with a
// single message and no campaign starts.
TEST_F(FrmPrincipalWithoutPassword, SendingIsRefused) {
  window_->ChooseKind(2);
  window_->LoadFound();
  window_->Move(true, true);
  window_->FileField()->setText(QString::fromStdString(File("KBD_v3.bin").string()));
  window_->Send();
  EXPECT_EQ(dm_->Campaign(), nullptr);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find("Senha de envio não definida"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::firmware
