/*
 * Answers usbdevfs ioctls for one emulated generator inside a umockdev testbed, on a GLib main
 * loop that runs on its own thread. Each bulk OUT urb goes straight to the GeneratorModel and
 * completes at once. The model's answer is held until an IN urb is queued and the model's answer
 * delay has passed, then it is copied into that urb. Completed urbs wait in a queue for the client
 * to reap. The device node is replaced by a FIFO whose writability tells libusb when that queue is
 * non-empty. Every ioctl and timer callback runs under one mutex, which LockModel also hands out.
 */
#include "sim/usb_emulation.h"

#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <unistd.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>

namespace ondix::sim {

namespace {

// Must name the same node as the N: and DEVNAME lines of DeviceRecord, since the ioctl handler is
// attached here and DeviceNodeFile builds on it.
constexpr const char* DeviceNode = "/dev/bus/usb/001/002";
// Submit routes urbs by these two addresses, which match the endpoint descriptors below; any other
// endpoint gets ENOENT.
constexpr std::uint8_t OutEndpoint = 0x01;
constexpr std::uint8_t InEndpoint = 0x81;

// One full-speed device, 04d8:000c, one configuration with one vendor interface holding a bulk
// OUT and a bulk IN endpoint of 64 bytes, as the generator's firmware reports itself.
constexpr const char* DeviceRecord =
    "P: /devices/pci0000:00/usb1/1-1\n"
    "N: bus/usb/001/002\n"
    "E: SUBSYSTEM=usb\n"
    "E: DEVTYPE=usb_device\n"
    "E: DRIVER=usb\n"
    "E: BUSNUM=001\n"
    "E: DEVNUM=002\n"
    "E: DEVNAME=/dev/bus/usb/001/002\n"
    "E: PRODUCT=4d8/c/100\n"
    "A: busnum=1\\n\n"
    "A: devnum=2\\n\n"
    "A: speed=12\\n\n"
    "A: bConfigurationValue=1\\n\n"
    "A: bNumInterfaces= 1\\n\n"
    "A: idVendor=04d8\\n\n"
    "A: idProduct=000c\\n\n"
    "H: descriptors="
    "1201000200000040d8040c00000100000001"  // device: USB 2.0, 04d8:000c, one configuration
    "090220000101008032"                    // configuration 1, one interface, 100 mA
    "0904000002ff000000"                    // interface 0: two endpoints, vendor class
    "07050102400000"                        // endpoint 0x01 OUT, bulk, 64 bytes
    "07058102400000\n";                     // endpoint 0x81 IN, bulk, 64 bytes

// Matches by substring, so the versioned name set by RunUnderUmockdevPreload counts as well.
bool RunningUnderPreload() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload.so") != nullptr;
}

using Clock = std::chrono::steady_clock;

// A queued IN urb; both objects carry a reference that is dropped when the read is served or
// discarded, or when the emulation is destroyed.
struct PendingRead {
  UMockdevIoctlData* urb;
  UMockdevIoctlData* buffer;  // null for an empty buffer
};

// Valid only for data resolved with sizeof(usbdevfs_urb) bytes, as Submit does.
usbdevfs_urb& UrbOf(UMockdevIoctlData* data) { return *reinterpret_cast<usbdevfs_urb*>(data->data); }

// Accepts null because PendingRead::buffer is null for zero-length urbs.
void Unref(UMockdevIoctlData* data) {
  if (data != nullptr) g_object_unref(data);
}

}  // namespace

// Prepends the preload to any existing LD_PRELOAD, so "x.so" becomes
// "libumockdev-preload.so.0:x.so". It then replaces the process image with the same program and
// arguments, so the code after execv runs only on failure. The restarted process passes the
// RunningUnderPreload check and returns true, which ends the chain.
bool RunUnderUmockdevPreload(char** argv, std::string& error) {
  if (RunningUnderPreload()) return true;
  std::string preload = "libumockdev-preload.so.0";
  if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0')
    preload += std::string(":") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  execv("/proc/self/exe", argv);
  error = std::string("cannot restart under umockdev's preload: ") + std::strerror(errno);
  return false;
}

struct UsbEmulation::Impl {
  Impl(GeneratorModel& m, BusLog l) : model(m), log(std::move(l)) {}

  GeneratorModel& model;
  BusLog log;
  std::mutex mutex;

  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  int readyFd = -1;  // the device node: a FIFO that polls writable while an urb waits to be reaped

  std::deque<PendingRead> reads;
  std::deque<UMockdevIoctlData*> finished;
  // The model's reply to the latest OUT packet, kept until an IN urb takes it; a later OUT packet
  // overwrites it.
  std::optional<std::vector<std::uint8_t>> answer;
  // Earliest delivery time, taken from the model's answerDelayMs fault setting.
  Clock::time_point answerReadyAt;
  // Keeps ServeReads from attaching a second timer while one is pending.
  bool timerArmed = false;

  // Runs on the loop thread for each ioctl on the node; taking the mutex serializes model access
  // with LockModel holders.
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    std::lock_guard lock(impl->mutex);
    return impl->Handle(client);
  }

  // One-shot: clears the flag first so ServeReads can arm a new timer if the answer is still not
  // due.
  static gboolean OnAnswerReady(gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    std::lock_guard lock(impl->mutex);
    impl->timerArmed = false;
    impl->ServeReads();
    return G_SOURCE_REMOVE;
  }

  // libusb waits for POLLOUT on the node: keep the FIFO full while nothing is finished.
  void SignalFinished(bool ready) {
    // Draining makes the FIFO writable so libusb's poll wakes and reaps; filling it makes it
    // unwritable. Both loops end when the non-blocking descriptor stops accepting or yielding
    // bytes.
    static char page[4096];
    if (ready) {
      while (read(readyFd, page, sizeof page) > 0) {
      }
    } else {
      while (write(readyFd, page, sizeof page) > 0) {
      }
    }
  }

  // Only the step from empty to non-empty drains the FIFO; Reap refills it when the queue empties
  // again.
  void Finish(UMockdevIoctlData* urb) {
    finished.push_back(urb);
    if (finished.size() == 1) SignalFinished(true);
  }

  void Log(bool toDevice, std::span<const std::uint8_t> bytes) {
    if (log) log(toDevice, bytes);
  }

  void ServeReads() {
    if (reads.empty() || !answer) return;
    const auto now = Clock::now();
    if (now < answerReadyAt) {
      if (!timerArmed) {
        // Rounded up so the timer never fires early: 2.3 ms left gives a 3 ms timer.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(answerReadyAt - now);
        GSource* timer = g_timeout_source_new(static_cast<guint>(wait.count()));
        g_source_set_callback(timer, OnAnswerReady, this, nullptr);
        g_source_attach(timer, context);
        g_source_unref(timer);
        timerArmed = true;
      }
      return;
    }
    // Serves only the oldest read, and consuming the answer leaves any further reads waiting for
    // the next OUT packet.
    const PendingRead read = reads.front();
    reads.pop_front();
    usbdevfs_urb& urb = UrbOf(read.urb);
    const std::size_t room = static_cast<std::size_t>(urb.buffer_length);
    const std::size_t count = std::min(answer->size(), room);
    if (read.buffer != nullptr) std::memcpy(read.buffer->data, answer->data(), count);
    urb.actual_length = static_cast<int>(count);
    // An 80-byte answer into a 64-byte buffer copies 64 bytes, sets actual_length to 64 and status
    // to -EOVERFLOW.
    urb.status = answer->size() > room ? -EOVERFLOW : 0;  // the device sent more than asked
    Log(false, std::span(answer->data(), count));
    answer.reset();
    Unref(read.buffer);
    Finish(read.urb);
  }

  void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // The urb struct is fetched from the client first; its buffer is then resolved through the
    // pointer field inside it, buffer_length bytes long.
    UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (urbData == nullptr) return umockdev_ioctl_client_complete(client, -1, EFAULT);
    usbdevfs_urb& urb = UrbOf(urbData);
    UMockdevIoctlData* buffer =
        urb.buffer_length > 0
            ? umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), urb.buffer_length, nullptr)
            : nullptr;
    const std::span<const std::uint8_t> bytes(buffer != nullptr ? buffer->data : nullptr,
                                              buffer != nullptr ? urb.buffer_length : 0);

    if (urb.endpoint == OutEndpoint) {
      // A refused packet fails the submit with ENODEV and drops both references, since the urb
      // never reaches a queue.
      if (!model.TakePacket(bytes)) {
        Unref(buffer);
        g_object_unref(urbData);
        return umockdev_ioctl_client_complete(client, -1, ENODEV);
      }
      Log(true, bytes);
      answer = model.TakeAnswer();
      answerReadyAt = Clock::now() + std::chrono::milliseconds(model.faults().answerDelayMs);
      // OUT urbs complete immediately, with the whole buffer counted as sent.
      urb.actual_length = urb.buffer_length;
      urb.status = 0;
      Unref(buffer);
      Finish(urbData);
      umockdev_ioctl_client_complete(client, 0, 0);
    } else if (urb.endpoint == InEndpoint) {
      // The references move into the queue; ServeReads, Discard or the destructor release them.
      reads.push_back({urbData, buffer});
      umockdev_ioctl_client_complete(client, 0, 0);
    } else {
      Unref(buffer);
      g_object_unref(urbData);
      return umockdev_ioctl_client_complete(client, -1, ENOENT);
    }
    // Runs for both directions: an OUT may bring an answer for a read already queued, and an IN
    // may find an answer already waiting.
    ServeReads();
  }

  void Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // Both reap variants report EAGAIN on an empty queue instead of blocking.
    if (finished.empty()) return umockdev_ioctl_client_complete(client, -1, EAGAIN);
    UMockdevIoctlData* urb = finished.front();
    finished.pop_front();
    // The argument is the client's pointer slot, which receives the reaped urb's client address.
    UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (pointer == nullptr) {
      // Put back at the front so a retry still reaps in completion order.
      finished.push_front(urb);
      return umockdev_ioctl_client_complete(client, -1, EFAULT);
    }
    umockdev_ioctl_data_set_ptr(pointer, 0, urb);  // holds its own reference until flushed
    g_object_unref(pointer);
    g_object_unref(urb);
    // Once the last urb is taken, refilling the FIFO stops libusb's poll from reporting ready.
    if (finished.empty()) SignalFinished(false);
    umockdev_ioctl_client_complete(client, 0, 0);
  }

  // libusb gives up on a read after its timeout: the urb comes back as cancelled.
  void Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // The argument is the urb's client address, compared with each queued read's client_addr. A
    // read already served is no longer in the queue and gets EINVAL.
    const gulong address = *reinterpret_cast<gulong*>(arg->data);
    for (auto it = reads.begin(); it != reads.end(); ++it) {
      if (it->urb->client_addr != address) continue;
      usbdevfs_urb& urb = UrbOf(it->urb);
      // -ENOENT is the status a cancelled urb carries when it is reaped.
      urb.status = -ENOENT;
      urb.actual_length = 0;
      Unref(it->buffer);
      UMockdevIoctlData* data = it->urb;
      reads.erase(it);
      Finish(data);
      return umockdev_ioctl_client_complete(client, 0, 0);
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
  }

  gboolean Handle(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // A lost model makes every request on the node fail with ENODEV, like a vanished device.
    if (model.Lost()) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
        if (caps == nullptr) return FALSE;
        // The capability bits libusb queries for the node, written into the client's 32-bit slot.
        const std::uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        std::memcpy(caps->data, &value, sizeof value);
        g_object_unref(caps);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_GETDRIVER:  // no kernel driver is bound to the generator
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return TRUE;
      // Accepted as successful with no effect on the model.
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESET:
      case USBDEVFS_RESETEP:
      case USBDEVFS_SETCONFIGURATION:
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_SUBMITURB:
        Submit(client, arg);
        return TRUE;
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY:
        Reap(client, arg);
        return TRUE;
      case USBDEVFS_DISCARDURB:
        Discard(client, arg);
        return TRUE;
      // Returning FALSE leaves any other request unhandled here.
      default:
        return FALSE;
    }
  }
};

UsbEmulation::UsbEmulation(GeneratorModel& model, BusLog log)
    : impl_(std::make_unique<Impl>(model, std::move(log))) {
  Impl& d = *impl_;
  d.context = g_main_context_new();
  g_main_context_push_thread_default(d.context);  // the handler answers in this context

  d.testbed = umockdev_testbed_new();
  d.handler = umockdev_ioctl_base_new();
  g_signal_connect(d.handler, "handle-ioctl", G_CALLBACK(Impl::OnIoctl), &d);
  GError* error = nullptr;
  // Either failure throws after the context is popped, with the GError message when there is one.
  const bool attached = umockdev_testbed_attach_ioctl(d.testbed, DeviceNode, d.handler, &error) &&
                        umockdev_testbed_add_from_string(d.testbed, DeviceRecord, &error);
  g_main_context_pop_thread_default(d.context);
  if (!attached) {
    const std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot set up the virtual USB device: " + message);
  }

  // umockdev's node is a plain file, which always polls ready and would make libusb spin.
  const std::string node = DeviceNodeFile();
  // O_RDWR keeps opening the FIFO from blocking without a peer and lets this one descriptor both
  // fill and drain it.
  if (unlink(node.c_str()) != 0 || mkfifo(node.c_str(), 0666) != 0 ||
      (d.readyFd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0)
    throw std::runtime_error("cannot make the virtual USB device node: " + std::string(std::strerror(errno)));
  fcntl(d.readyFd, F_SETPIPE_SZ, 4096);
  // Starts full, so libusb sees nothing to reap until the first urb finishes.
  d.SignalFinished(false);

  d.loop = g_main_loop_new(d.context, FALSE);
  // The loop runs with the context as thread default until the destructor quits it.
  d.thread = std::thread([&d] {
    g_main_context_push_thread_default(d.context);
    g_main_loop_run(d.loop);
    g_main_context_pop_thread_default(d.context);
  });
}

UsbEmulation::~UsbEmulation() {
  Impl& d = *impl_;
  // Quit from inside the loop: a quit sent before the loop runs would be lost.
  g_main_context_invoke(
      d.context, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
      d.loop);
  // After the join no callback can run, so the queues are released without the lock.
  d.thread.join();
  // Drops the references still held by unserved reads and unreaped urbs.
  for (const PendingRead& read : d.reads) {
    Unref(read.buffer);
    g_object_unref(read.urb);
  }
  for (UMockdevIoctlData* urb : d.finished) g_object_unref(urb);
  close(d.readyFd);
  g_object_unref(d.testbed);
  g_object_unref(d.handler);
  g_main_loop_unref(d.loop);
  g_main_context_unref(d.context);
}

// The same mutex every callback takes, so holding it stalls the emulation's answers.
std::unique_lock<std::mutex> UsbEmulation::LockModel() { return std::unique_lock(impl_->mutex); }

std::string UsbEmulation::RootDir() const {
  // The caller owns the returned string, which is freed after copying.
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  std::string path(root);
  g_free(root);
  return path;
}

// DeviceNode starts with "/", so this yields root + "/dev/bus/usb/001/002".
std::string UsbEmulation::DeviceNodeFile() const { return RootDir() + DeviceNode; }

}  // namespace ondix::sim
