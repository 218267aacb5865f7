/*
 * Builds the application in order of need, Qt first, then the instance lock, the data module and
 * the window, and keeps them all on the stack until the event loop ends.
 */
#include "firmware/window/window_main.h"

#include <QApplication>
#include <QMessageBox>

#include "firmware/core/brondel.h"
#include "firmware/window/frm_principal.h"
#include "platform/process/program_path.h"
#include "platform/service/single_instance.h"

namespace quorvel::firmware {

int RunWindow(int argc, char** argv) {
  QApplication app(argc, argv);
  auto lock = platform::SingleInstanceLock::Acquire(
      platform::LockFileFor(platform::ProgramFile(), platform::DefaultLockFolder()));
  // The warning box needs a live QApplication, so even a refused second start has created one.
  if (!lock) {
    QMessageBox::warning(nullptr, QStringLiteral("Atenção"), QString::fromUtf8(kAlreadyOpen));
    return platform::kExitAlreadyRunning;
  }
  QApplication::setApplicationName(QStringLiteral("Atualizador de Firmware"));
  TdmPrincipal dm(platform::RealClock(), SettingsFile());
  dm.StartBroker();
  TFrmPrincipal window(dm, dm.Catalog());
  window.show();
  return QApplication::exec();
}

}  // namespace quorvel::firmware
