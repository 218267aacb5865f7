/*
 * Drives many TCP connections from a few threads. Each loop has one io_context and one thread, and
 * a device stays on the loop chosen by its index, so its handlers do not run at the same time as
 * one another. Start launches a first batch, and each device that becomes ready or fails launches
 * the next one, which bounds the connects in flight. A device goes through Connect, the optional
 * login exchange, Ready and WatchClose. The owner's counters are atomic, while next and settled
 * are guarded by the mutex.
 */
#include "testing/devices/device_load.h"

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/devices/device_simulator.h"

namespace quorvel::testing {

struct DeviceLoad::Impl {
  // Asynchronous operations use out and in until they complete, so the buffers live here and each
  // handler holds a shared_ptr to the device.
  struct Device {
    explicit Device(asio::io_context& io) : socket(io) {}
    asio::ip::tcp::socket socket;
    std::string out;
    // Sized for the 19-byte login answer, since async_read waits until the buffer is full;
    // WatchClose reuses it for bytes it discards.
    std::array<char, 19> in{};
    // Written and read only on the device's loop thread, which is why it needs no lock.
    bool ready = false;
  };

  Impl(DeviceLoad& owner, DeviceLoadOptions options) : owner(owner), options(std::move(options)) {
    // With no loops, the modulo in StartNext would divide by zero.
    if (this->options.threads == 0) this->options.threads = 1;
    for (unsigned i = 0; i < this->options.threads; ++i) loops.push_back(std::make_unique<Loop>());
  }

  struct Loop {
    asio::io_context io{1};
    // Keeps run() from returning while the loop has no work, such as before its first device is
    // posted.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::jthread thread;
  };

  void StartNext() {
    std::size_t index;
    {
      std::lock_guard lock(mutex);
      if (next >= options.devices) return;
      index = next++;
    }
    auto& loop = *loops[index % loops.size()];
    auto device = std::make_shared<Device>(loop.io);
    // Each index is handed out once, so threads write different elements, and Start has sized the
    // vector beforehand.
    devices[index] = device;
    asio::post(loop.io, [this, device, index] { Connect(device, index); });
  }

  void Fail(const std::shared_ptr<Device>&) {
    ++owner.failed_;
    Settled();
  }
  void Settled() {
    // Must come before the lock below, because StartNext takes the same mutex and it is not
    // recursive.
    StartNext();
    std::lock_guard lock(mutex);
    ++settled;
    if (settled >= options.devices) settled_cv.notify_all();
  }

  void Connect(const std::shared_ptr<Device>& device, std::size_t index) {
    asio::error_code ec;
    const auto remote = asio::ip::tcp::endpoint(asio::ip::make_address(options.host), options.port);
    device->socket.open(asio::ip::tcp::v4(), ec);
    if (!ec && !options.sources.empty()) {
      // Sources go round by index: with four of them, device 5 takes the one at position 1. Port 0
      // lets the system choose the source port.
      const auto& source = options.sources[index % options.sources.size()];
      device->socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source), 0), ec);
    }
    if (ec) return Fail(device);
    device->socket.async_connect(remote, [this, device, index](const asio::error_code& error) {
      if (error) return Fail(device);
      if (!options.login) return Ready(device);
      device->out = DeviceSimulator::Frame(
          0, 1, DeviceSimulator::LoginBody(Serial(options.serial_prefix, index), 0));
      asio::async_write(device->socket, asio::buffer(device->out),
                        [this, device](const asio::error_code& e, std::size_t) {
                          if (e) return Fail(device);
                          asio::async_read(
                              device->socket, asio::buffer(device->in),
                              [this, device](const asio::error_code& r, std::size_t) {
                                if (r) return Fail(device);
                                // Overwriting out is allowed here because the write of the login
                                // frame has already completed.
                                device->out = DeviceSimulator::Frame(0, 1, "[[");
                                asio::async_write(
                                    device->socket, asio::buffer(device->out),
                                    [this, device](const asio::error_code& w, std::size_t) {
                                      if (w) return Fail(device);
                                      Ready(device);
                                    });
                              });
                        });
    });
  }

  void Ready(const std::shared_ptr<Device>& device) {
    device->ready = true;
    // Counted before Settled, so a caller released by WaitSettled finds the last device included
    // in Ready().
    ++owner.ready_;
    WatchClose(device);
    Settled();
  }

  void WatchClose(const std::shared_ptr<Device>& device) {
    // A read is kept pending for the life of the connection, as that is how a close by the other
    // side gets noticed.
    device->socket.async_read_some(asio::buffer(device->in),
                                   [this, device](const asio::error_code& ec, std::size_t) {
                                     // Closing the socket in Stop cancels the read with this
                                     // error, which must not count as a close by the peer.
                                     if (ec == asio::error::operation_aborted) return;
                                     if (ec) {
                                       ++owner.closed_;
                                       return;
                                     }
                                     WatchClose(device);
                                   });
  }

  DeviceLoad& owner;
  DeviceLoadOptions options;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::shared_ptr<Device>> devices;
  std::mutex mutex;
  std::condition_variable settled_cv;
  std::size_t next = 0;
  std::size_t settled = 0;
};

DeviceLoad::DeviceLoad(DeviceLoadOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

DeviceLoad::~DeviceLoad() { Stop(); }

std::string DeviceLoad::Serial(const std::string& prefix, std::size_t index) {
  std::string number = std::to_string(index);
  // Prefix "L" and index 42 give "L0000042". A longer result is cut to 8 characters, so "DEMO"
  // with 12345 gives "DEMO1234"; the prefix must leave room for the digits to keep serials
  // distinct.
  if (prefix.size() + number.size() < 8) number.insert(0, 8 - prefix.size() - number.size(), '0');
  return (prefix + number).substr(0, 8);
}

void DeviceLoad::Start() {
  impl_->devices.resize(impl_->options.devices);
  for (auto& loop : impl_->loops) loop->thread = std::jthread([&io = loop->io] { io.run(); });
  // At least one device starts even when connects_in_flight is 0, because later ones are started
  // only by those that settle.
  const std::size_t first =
      std::min(impl_->options.devices, std::max<std::size_t>(1, impl_->options.connects_in_flight));
  for (std::size_t i = 0; i < first; ++i) impl_->StartNext();
}

bool DeviceLoad::WaitSettled(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->settled_cv.wait_for(lock, timeout,
                                    [&] { return impl_->settled >= impl_->options.devices; });
}

void DeviceLoad::PingAll() {
  for (auto& device : impl_->devices) {
    if (!device) continue;
    // Posted to the device's own loop, since ready and the socket belong to that thread.
    asio::post(device->socket.get_executor(), [device] {
      if (!device->ready || !device->socket.is_open()) return;
      // Static because async_write does not copy the byte and may finish after this handler has
      // returned.
      static const char kPing = 'P';
      asio::async_write(device->socket, asio::buffer(&kPing, 1),
                        [](const asio::error_code&, std::size_t) {});
    });
  }
}

// Can run twice, once by the caller and once from the destructor: by then the threads are joined
// and the device list is empty.
void DeviceLoad::Stop() {
  if (!impl_) return;
  for (auto& loop : impl_->loops) {
    loop->guard.reset();
    loop->io.stop();
  }
  // After the joins no loop thread is left, so the sockets can be closed from this thread.
  for (auto& loop : impl_->loops)
    if (loop->thread.joinable()) loop->thread.join();
  for (auto& device : impl_->devices) {
    if (!device) continue;
    asio::error_code ignored;
    device->socket.close(ignored);
  }
  // Closing the sockets queues cancelled handlers. A stopped io_context needs restart before poll
  // can run them, and running them releases the device references they hold.
  for (auto& loop : impl_->loops) {
    loop->io.restart();
    loop->io.poll();
  }
  impl_->devices.clear();
}

}  // namespace quorvel::testing
