/*
 * Runs a real ActiveMQ broker as a child process for one test, with its configuration, data and
 * logs in a temporary folder of its own. The constructor only writes the files and picks a port;
 * Start launches java and returns once the port answers, and Stop ends the process and waits for
 * the port to close. Folder and port stay the same for the object's life, so a test can stop and
 * start the broker and reach it at the same address. pid_ is positive only while there is a child
 * to signal and reap.
 */
#include "testing/stomp/private_broker.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this; it hands the test's environment on to java.
extern char** environ;

namespace quorvel::testing {
namespace {

constexpr const char* kActivemqJar = "/usr/share/activemq/bin/activemq.jar";

// Binds to port 0 so that the kernel chooses, reads the number back and closes the socket again,
// which leaves the port for the broker to bind.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("PrivateBroker: no free port");
  close(fd);
  return ntohs(addr.sin_port);
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("PrivateBroker: cannot write " + path.string());
}

// The ${...} placeholders are filled from the -D system properties that Start passes, so the same
// text serves any folder and port. With persistent="false" messages live in memory only: those
// still queued are gone after a Stop and Start.
const char* kBrokerXml = R"(<beans xmlns="http://www.springframework.org/schema/beans"
       xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
       xsi:schemaLocation="http://www.springframework.org/schema/beans http://www.springframework.org/schema/beans/spring-beans-2.0.xsd
                           http://activemq.apache.org/schema/core http://activemq.apache.org/schema/core/activemq-core.xsd">
  <bean class="org.springframework.beans.factory.config.PropertyPlaceholderConfigurer"/>
  <broker xmlns="http://activemq.apache.org/schema/core" brokerName="quorvel-test" useJmx="false"
          persistent="false" schedulerSupport="false" dataDirectory="${activemq.data}">
    <transportConnectors>
      <transportConnector name="stomp" uri="stomp://127.0.0.1:${stomp.port}?transport.tcpNoDelay=true"/>
    </transportConnectors>
  </broker>
</beans>
)";

const char* kLog4j = R"(log4j.rootLogger=INFO, logfile
log4j.logger.org.springframework=WARN
log4j.logger.org.apache.xbean=WARN
log4j.appender.logfile=org.apache.log4j.RollingFileAppender
log4j.appender.logfile.file=${activemq.data}/activemq.log
log4j.appender.logfile.maxFileSize=1024KB
log4j.appender.logfile.maxBackupIndex=3
log4j.appender.logfile.layout=org.apache.log4j.PatternLayout
log4j.appender.logfile.layout.ConversionPattern=%d | %-5p | %m | %c | %t%n
)";

}  // namespace

PrivateBroker::PrivateBroker() : folder_(std::make_unique<TempFolder>("qv-broker")) {
  const auto& d = folder_->path();
  std::filesystem::create_directories(d / "conf");
  std::filesystem::create_directories(d / "data");
  std::filesystem::create_directories(d / "tmp");
  WriteFile(d / "conf" / "activemq.xml", kBrokerXml);
  WriteFile(d / "conf" / "log4j.properties", kLog4j);
  port_ = FreeLoopbackPort();
}

// Stop can throw, for instance when a string cannot be allocated, and an exception leaving a
// destructor would end the process. The folder is a member, so it goes only after the broker has
// been stopped.
PrivateBroker::~PrivateBroker() {
  try {
    Stop();
  } catch (...) {
  }
}

// Does nothing when a broker is already running. If it throws, no child is left behind and pid_ is
// not positive, so Start may be called again.
void PrivateBroker::Start() {
  if (pid_ > 0) return;
  if (!std::filesystem::exists(kActivemqJar))
    throw std::runtime_error(std::string("PrivateBroker: ActiveMQ not installed (") + kActivemqJar +
                             ")");
  const std::string d = folder_->path().string();
  std::vector<std::string> args = {"java",
                                   "-Xms32M",
                                   "-Xmx128M",
                                   "-Djava.awt.headless=true",
                                   "-Djava.io.tmpdir=" + d + "/tmp",
                                   "-Dactivemq.home=/usr/share/activemq",
                                   "-Dactivemq.base=" + d,
                                   "-Dactivemq.conf=" + d + "/conf",
                                   "-Dactivemq.data=" + d + "/data",
                                   "-Dactivemq.classpath=" + d + "/conf",
                                   "-Dstomp.port=" + std::to_string(port_),
                                   "-jar",
                                   kActivemqJar,
                                   "start",
                                   "xbean:file:" + d + "/conf/activemq.xml"};
  // argv points into the strings of args, so args must stay alive and unchanged until the spawn.
  // The null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = d + "/data/console.out";
  // The actions run in the child in this order: standard output goes to the file first, then
  // standard error is made a copy of it. O_APPEND keeps the output of earlier starts.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // Returns the error number itself rather than setting errno; java is looked up in PATH.
  const int rc = posix_spawnp(&pid, "java", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("PrivateBroker: cannot start java");
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!PortAnswers(host_, port_, 500)) {
    int status = 0;
    // Notices a broker that dies early instead of waiting out the 90 seconds. The call has reaped
    // the child, so pid_ is cleared: the system may give that number to another process, which
    // Stop must not signal.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("PrivateBroker: broker exited at start; see " + out);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      throw std::runtime_error("PrivateBroker: port did not open in 90 s; see " + out);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Asks with SIGTERM first and allows 15 seconds for an orderly end, then uses SIGKILL. Does
// nothing when no broker runs, so it can be called repeatedly.
void PrivateBroker::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int status = 0;
  // Zero means the child is still running. Its process id, or -1 on an error, ends the loop.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      // Blocks until the killed child is reaped, so that no zombie stays behind.
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pid_ = -1;
  // The port must be free again before a restart binds it.
  const auto free_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Gives up quietly after 10 seconds; the port may then still be answering.
  while (PortAnswers(host_, port_, 200) && std::chrono::steady_clock::now() < free_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace quorvel::testing
