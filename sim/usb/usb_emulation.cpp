// The emulated bus at the kernel's interface: the device records umockdev shows, and the usbfs
// ioctls of every handle (submit, reap, discard, claim) answered by the generators' firmware
// model. It stays one file past the house's length because its ioctl handler and the plug and
// unplug paths share one lock and one set of in-flight transfers; split, their order of locking
// would be spread over files.
#include "sim/usb/usb_emulation.h"

#include "protocol/model_table.h"

#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

namespace ondix::sim {

namespace {

constexpr std::uint8_t OutEndpoint = 0x01;
constexpr std::uint8_t InEndpoint = 0x81;
constexpr std::uint8_t SerialIndex = 3;

using SteadyClock = std::chrono::steady_clock;

bool RunningUnderPreload() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload.so") != nullptr;
}

std::string DeviceNode(std::size_t index) {
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03zu", index + 2);
  return node;
}

std::string SysfsPath(std::size_t index) { return "/devices/pci0000:00/usb1/" + UsbEmulation::BusPortPath(index); }

// A full-speed device with the generator's id, one configuration with one vendor interface
// holding a bulk OUT and a bulk IN endpoint of 64 bytes, as the generator's firmware reports
// itself.
std::string DeviceRecord(std::size_t index, bool hasSerial) {
  const std::string devnum = std::to_string(index + 2);
  char number[8], vendor[8], product[8], product_env[32], id[16];
  std::snprintf(number, sizeof number, "%03zu", index + 2);
  std::snprintf(vendor, sizeof vendor, "%04x", UsbVendorId);
  std::snprintf(product, sizeof product, "%04x", UsbProductId);
  std::snprintf(product_env, sizeof product_env, "%x/%x/100", UsbVendorId, UsbProductId);
  // Little-endian in the descriptor.
  std::snprintf(id, sizeof id, "%02x%02x%02x%02x", UsbVendorId & 0xFF, UsbVendorId >> 8, UsbProductId & 0xFF,
                UsbProductId >> 8);
  return "P: " + SysfsPath(index) +
         "\n"
         "N: bus/usb/001/" +
         number +
         "\n"
         "E: SUBSYSTEM=usb\n"
         "E: DEVTYPE=usb_device\n"
         "E: DRIVER=usb\n"
         "E: BUSNUM=001\n"
         "E: DEVNUM=" +
         number +
         "\n"
         "E: DEVNAME=/dev/bus/usb/001/" +
         number +
         "\n"
         "E: PRODUCT=" +
         product_env +
         "\n"
         "A: busnum=1\\n\n"
         "A: devnum=" +
         devnum +
         "\\n\n"
         "A: speed=12\\n\n"
         "A: bConfigurationValue=1\\n\n"
         "A: bNumInterfaces= 1\\n\n"
         "A: idVendor=" +
         vendor +
         "\\n\n"
         "A: idProduct=" +
         product +
         "\\n\n"
         "H: descriptors="
         "1201000200000040" +
         id + "00010000" +  // device: USB 2.0, the generator's id
         std::string(hasSerial ? "03" : "00") +
         "01"                  // serial string index, one configuration
         "090220000101008032"  // configuration 1, one interface, 100 mA
         "0904000002ff000000"  // interface 0: two endpoints, vendor class
         "07050102400000"      // endpoint 0x01 OUT, bulk, 64 bytes
         "07058102400000\n";   // endpoint 0x81 IN, bulk, 64 bytes
}

usbdevfs_urb& UrbOf(UMockdevIoctlData* data) { return *reinterpret_cast<usbdevfs_urb*>(data->data); }

void Unref(UMockdevIoctlData* data) {
  if (data != nullptr) g_object_unref(data);
}

struct PendingUrb {
  UMockdevIoctlData* urb;
  UMockdevIoctlData* buffer;  // null for an empty buffer
};

// One open of a device node: libusb reaps only the urbs it submitted on it.
struct Client {
  unsigned attachment;  // a client of an earlier attachment sees a device that is gone
  std::deque<PendingUrb> pending;
  std::deque<UMockdevIoctlData*> finished;
  std::uintptr_t tag = 0;  // the one its ioctl client object carries, as long as it is that object
};

// umockdev frees a client whose process closed the node, and a new one may come at the same
// address before, or without, the vanished signal: the object's own tag tells them apart.
constexpr const char* ClientTag = "ondix-emulated-client";

}  // namespace

bool RunUnderUmockdevPreload(char** argv, std::string& error) {
  if (RunningUnderPreload()) return true;
  std::string preload = "libumockdev-preload.so.0";
  if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0') preload += std::string(":") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  execv("/proc/self/exe", argv);
  error = std::string("cannot restart under umockdev's preload: ") + std::strerror(errno);
  return false;
}

std::string UsbEmulation::BusPortPath(std::size_t device) { return "1-" + std::to_string(device + 1); }

namespace {

struct Device {
  UsbEmulation::Impl* owner = nullptr;
  std::size_t index = 0;
  GeneratorModel* model = nullptr;
  std::string serial;
  UMockdevIoctlBase* handler = nullptr;
  int readyFd = -1;  // the device node: a FIFO that polls writable while an urb waits to be reaped
  bool plugged = false;
  unsigned attachment = 0;
  std::map<UMockdevIoctlClient*, Client> clients;
  std::size_t finishedCount = 0;  // urbs finished and not yet reaped, of every handle
  UMockdevIoctlClient* claimedBy = nullptr;
  std::optional<std::vector<std::uint8_t>> answer;
  UMockdevIoctlClient* answerFor = nullptr;
  SteadyClock::time_point answerReadyAt;
  bool timerArmed = false;
};

}  // namespace

struct UsbEmulation::Impl {
  explicit Impl(BusLog l) : log(std::move(l)) {}
  ~Impl();

  BusLog log;
  std::mutex mutex;
  UMockdevTestbed* testbed = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::deque<Device> devices;  // stable addresses: handlers keep a pointer
  std::uintptr_t nextTag = 0;

  void Log(const Device& d, bool toDevice, std::span<const std::uint8_t> bytes) {
    if (log) log(d.index, toDevice, bytes);
  }

  // libusb waits for POLLOUT on the node: keep the FIFO full while nothing is finished.
  static void SignalReady(Device& d, bool ready) {
    static char page[4096];
    if (d.readyFd < 0) return;
    if (ready) {
      while (read(d.readyFd, page, sizeof page) > 0) {}
    } else {
      while (write(d.readyFd, page, sizeof page) > 0) {}
    }
  }

  static void Finish(Device& d, Client& client, UMockdevIoctlData* urb) {
    client.finished.push_back(urb);
    if (++d.finishedCount == 1) SignalReady(d, true);
  }

  static void DropClient(Device& d, Client& client) {
    for (const PendingUrb& p : client.pending) {
      Unref(p.buffer);
      g_object_unref(p.urb);
    }
    for (UMockdevIoctlData* urb : client.finished) g_object_unref(urb);
    const std::size_t finished = client.finished.size();
    client.pending.clear();
    client.finished.clear();
    if (finished == 0) return;
    d.finishedCount -= finished;
    if (d.finishedCount == 0) SignalReady(d, false);
  }

  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto& d = *static_cast<Device*>(self);
    std::lock_guard lock(d.owner->mutex);
    return d.owner->Handle(d, client);
  }

  static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto& d = *static_cast<Device*>(self);
    std::lock_guard lock(d.owner->mutex);
    if (const auto it = d.clients.find(client); it != d.clients.end()) {
      DropClient(d, it->second);
      d.clients.erase(it);
    }
    if (d.claimedBy == client) d.claimedBy = nullptr;
    if (d.answerFor == client) d.answerFor = nullptr;
  }

  static gboolean OnAnswerReady(gpointer self) {
    auto& d = *static_cast<Device*>(self);
    std::lock_guard lock(d.owner->mutex);
    d.timerArmed = false;
    d.owner->ServeReads(d);
    return G_SOURCE_REMOVE;
  }

  void ServeReads(Device& d) {
    if (!d.answer || d.answerFor == nullptr) return;
    const auto it = d.clients.find(d.answerFor);
    if (it == d.clients.end()) return;
    Client& client = it->second;
    auto read = std::find_if(client.pending.begin(), client.pending.end(),
                             [](const PendingUrb& p) { return UrbOf(p.urb).endpoint == InEndpoint; });
    if (read == client.pending.end()) return;
    const auto now = SteadyClock::now();
    if (now < d.answerReadyAt) {
      if (!d.timerArmed) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(d.answerReadyAt - now);
        GSource* timer = g_timeout_source_new(static_cast<guint>(wait.count()));
        g_source_set_callback(timer, OnAnswerReady, &d, nullptr);
        g_source_attach(timer, context);
        g_source_unref(timer);
        d.timerArmed = true;
      }
      return;
    }
    const PendingUrb served = *read;
    client.pending.erase(read);
    usbdevfs_urb& urb = UrbOf(served.urb);
    const std::size_t room = static_cast<std::size_t>(urb.buffer_length);
    const std::size_t count = std::min(d.answer->size(), room);
    if (served.buffer != nullptr) std::memcpy(served.buffer->data, d.answer->data(), count);
    urb.actual_length = static_cast<int>(count);
    urb.status = d.answer->size() > room ? -EOVERFLOW : 0;  // the device sent more than asked
    Log(d, false, std::span(d.answer->data(), count));
    d.answer.reset();
    Unref(served.buffer);
    Finish(d, client, served.urb);
  }

  // GET_DESCRIPTOR for the string descriptors; the others come from sysfs. Anything else stalls.
  void Control(Device& d, usbdevfs_urb& urb, UMockdevIoctlData* buffer) {
    urb.actual_length = 0;
    urb.status = -EPIPE;
    if (buffer == nullptr || urb.buffer_length < 8) return;
    const std::uint8_t* setup = buffer->data;
    const unsigned type = setup[3], index = setup[2], length = setup[6] | setup[7] << 8;
    if (setup[0] != 0x80 || setup[1] != 6 || type != 3) return;
    std::vector<std::uint8_t> descriptor;
    if (index == 0) {
      descriptor = {4, 3, 0x09, 0x04};  // English (US)
    } else if (index == SerialIndex && !d.serial.empty()) {
      descriptor = {static_cast<std::uint8_t>(2 + 2 * d.serial.size()), 3};
      for (char c : d.serial) descriptor.insert(descriptor.end(), {static_cast<std::uint8_t>(c), 0});
    } else {
      return;
    }
    const std::size_t count =
        std::min<std::size_t>({descriptor.size(), length, static_cast<std::size_t>(urb.buffer_length) - 8});
    std::memcpy(buffer->data + 8, descriptor.data(), count);
    urb.actual_length = static_cast<int>(count);
    urb.status = 0;
  }

  void Submit(Device& d, Client& client, UMockdevIoctlClient* ioctlClient, UMockdevIoctlData* arg) {
    UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (urbData == nullptr) return umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
    usbdevfs_urb& urb = UrbOf(urbData);
    UMockdevIoctlData* buffer =
        urb.buffer_length > 0
            ? umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), urb.buffer_length, nullptr)
            : nullptr;
    const auto refuse = [&](int error) {
      Unref(buffer);
      g_object_unref(urbData);
      umockdev_ioctl_client_complete(ioctlClient, -1, error);
    };

    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
      Control(d, urb, buffer);
      Unref(buffer);
      Finish(d, client, urbData);
      return umockdev_ioctl_client_complete(ioctlClient, 0, 0);
    }
    if (urb.endpoint != OutEndpoint && urb.endpoint != InEndpoint) return refuse(ENOENT);
    // The kernel claims the interface for a transfer, and refuses one held by another open.
    if (d.claimedBy != nullptr && d.claimedBy != ioctlClient) return refuse(EBUSY);
    d.claimedBy = ioctlClient;

    if (urb.endpoint == InEndpoint) {
      client.pending.push_back({urbData, buffer});
      umockdev_ioctl_client_complete(ioctlClient, 0, 0);
      return ServeReads(d);
    }
    if (d.model->faults().stallWrites) {
      client.pending.push_back({urbData, buffer});
      return umockdev_ioctl_client_complete(ioctlClient, 0, 0);
    }
    const std::span<const std::uint8_t> bytes(buffer != nullptr ? buffer->data : nullptr,
                                              buffer != nullptr ? urb.buffer_length : 0);
    if (!d.model->TakePacket(bytes)) return refuse(ENODEV);
    Log(d, true, bytes);
    d.answer = d.model->TakeAnswer();
    d.answerFor = ioctlClient;
    d.answerReadyAt = SteadyClock::now() + std::chrono::milliseconds(d.model->faults().answerDelayMs);
    urb.actual_length = urb.buffer_length;
    urb.status = 0;
    Unref(buffer);
    Finish(d, client, urbData);
    umockdev_ioctl_client_complete(ioctlClient, 0, 0);
    ServeReads(d);
  }

  void Reap(Device& d, Client& client, UMockdevIoctlClient* ioctlClient, UMockdevIoctlData* arg) {
    if (client.finished.empty()) return umockdev_ioctl_client_complete(ioctlClient, -1, EAGAIN);
    UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (pointer == nullptr) return umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
    UMockdevIoctlData* urb = client.finished.front();
    client.finished.pop_front();
    umockdev_ioctl_data_set_ptr(pointer, 0, urb);  // holds its own reference until flushed
    g_object_unref(pointer);
    g_object_unref(urb);
    // Every handle's, from before a replug too: they poll the one node.
    if (--d.finishedCount == 0) SignalReady(d, false);
    umockdev_ioctl_client_complete(ioctlClient, 0, 0);
  }

  // libusb gives up on a transfer after its timeout: the urb comes back as cancelled.
  void Discard(Device& d, Client& client, UMockdevIoctlClient* ioctlClient, UMockdevIoctlData* arg) {
    const gulong address = *reinterpret_cast<gulong*>(arg->data);
    for (auto it = client.pending.begin(); it != client.pending.end(); ++it) {
      if (it->urb->client_addr != address) continue;
      usbdevfs_urb& urb = UrbOf(it->urb);
      urb.status = -ENOENT;
      urb.actual_length = 0;
      Unref(it->buffer);
      UMockdevIoctlData* data = it->urb;
      client.pending.erase(it);
      Finish(d, client, data);
      return umockdev_ioctl_client_complete(ioctlClient, 0, 0);
    }
    umockdev_ioctl_client_complete(ioctlClient, -1, EINVAL);
  }

  gboolean Handle(Device& d, UMockdevIoctlClient* ioctlClient) {
    const gulong request = umockdev_ioctl_client_get_request(ioctlClient);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(ioctlClient);
    const auto tag = reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(ioctlClient), ClientTag));
    auto known = d.clients.find(ioctlClient);
    if (known != d.clients.end() && (tag == 0 || known->second.tag != tag)) {
      // Another object at the address of one gone: what that one left is dropped, unseen by it.
      DropClient(d, known->second);
      if (d.claimedBy == ioctlClient) d.claimedBy = nullptr;
      if (d.answerFor == ioctlClient) d.answerFor = nullptr;
      d.clients.erase(known);
      known = d.clients.end();
    }
    if (known == d.clients.end()) {
      Client fresh{d.attachment, {}, {}, ++nextTag};
      g_object_set_data(G_OBJECT(ioctlClient), ClientTag, reinterpret_cast<gpointer>(fresh.tag));
      known = d.clients.emplace(ioctlClient, std::move(fresh)).first;
    }
    Client& client = known->second;
    if (!d.plugged || d.model->Lost() || client.attachment != d.attachment) {
      // As the kernel does: transfers ended by the unplug are still reaped, then all is ENODEV.
      const bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
      if (reap && !client.finished.empty())
        Reap(d, client, ioctlClient, arg);
      else
        umockdev_ioctl_client_complete(ioctlClient, -1, ENODEV);
      return TRUE;
    }
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
        if (caps == nullptr) return FALSE;
        const std::uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        std::memcpy(caps->data, &value, sizeof value);
        g_object_unref(caps);
        umockdev_ioctl_client_complete(ioctlClient, 0, 0);
        return TRUE;
      }
      case USBDEVFS_GETDRIVER:  // no kernel driver is bound to the generator
        umockdev_ioctl_client_complete(ioctlClient, -1, ENODATA);
        return TRUE;
      case USBDEVFS_IOCTL:  // a driver's disconnect: none is bound
        umockdev_ioctl_client_complete(ioctlClient, -1, ENODATA);
        return TRUE;
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_DISCONNECT_CLAIM:  // libusb's automatic detach: there is nothing to detach
        if (d.claimedBy != nullptr && d.claimedBy != ioctlClient) {
          umockdev_ioctl_client_complete(ioctlClient, -1, EBUSY);
          return TRUE;
        }
        d.claimedBy = ioctlClient;
        umockdev_ioctl_client_complete(ioctlClient, 0, 0);
        return TRUE;
      case USBDEVFS_RELEASEINTERFACE:
        if (d.claimedBy == ioctlClient) d.claimedBy = nullptr;
        umockdev_ioctl_client_complete(ioctlClient, 0, 0);
        return TRUE;
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESET:
      case USBDEVFS_RESETEP:
      case USBDEVFS_SETCONFIGURATION: umockdev_ioctl_client_complete(ioctlClient, 0, 0); return TRUE;
      case USBDEVFS_SUBMITURB: Submit(d, client, ioctlClient, arg); return TRUE;
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: Reap(d, client, ioctlClient, arg); return TRUE;
      case USBDEVFS_DISCARDURB: Discard(d, client, ioctlClient, arg); return TRUE;
      default: return FALSE;
    }
  }

  // Adds the device to the testbed, with its node made a FIFO (umockdev's node is a plain file,
  // which always polls ready and would make libusb spin).
  // With `lock` released while the testbed is changed: umockdev's own thread, which answers the
  // ioctls, may be waiting for that lock in a handler, and the testbed may wait for that thread.
  // The FIFO is one for the device's life: umockdev leaves it in place over an unplug and puts a
  // plain file there again at the replug, so a program that opens the node in that moment holds
  // the old FIFO or the plain file. A FIFO made anew each time would leave the first full for
  // good, and that program's first transfer would never be seen to end.
  void Attach(Device& d, std::unique_lock<std::mutex>* lock = nullptr) {
    if (lock != nullptr) lock->unlock();
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, DeviceRecord(d.index, !d.serial.empty()).c_str(), &error)) {
      const std::string message = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      throw std::runtime_error("cannot set up the virtual USB device: " + message);
    }
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    const std::string node = std::string(root) + DeviceNode(d.index);
    // A second name of the FIFO, outside /dev, to put it back from.
    const std::string kept = std::string(root) + "/ondix-node-" + std::to_string(d.index);
    g_free(root);
    if (lock != nullptr) lock->lock();
    const auto failed = [] {
      throw std::runtime_error("cannot make the virtual USB device node: " + std::string(std::strerror(errno)));
    };
    if (d.readyFd < 0) {
      if ((unlink(node.c_str()) != 0 && errno != ENOENT) || mkfifo(node.c_str(), 0666) != 0 ||
          (d.readyFd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0 ||
          link(node.c_str(), kept.c_str()) != 0)
        failed();
      fcntl(d.readyFd, F_SETPIPE_SZ, 4096);
    } else {
      const std::string spare = kept + ".new";
      if ((unlink(spare.c_str()) != 0 && errno != ENOENT) || link(kept.c_str(), spare.c_str()) != 0 ||
          rename(spare.c_str(), node.c_str()) != 0)
        failed();
    }
    // A handle from before may still have what the unplug ended to reap.
    SignalReady(d, d.finishedCount > 0);
    d.plugged = true;
  }

  // Runs `work` on the emulation's thread, where the testbed is driven, and waits for it.
  void OnLoop(const std::function<void()>& work) {
    // The task is the loop's to free: this thread may return once its result is set, while the
    // task still runs there.
    auto* task = new std::packaged_task<void()>(work);
    auto done = task->get_future();
    g_main_context_invoke(
        context,
        [](gpointer t) {
          const std::unique_ptr<std::packaged_task<void()>> owned(static_cast<std::packaged_task<void()>*>(t));
          (*owned)();
          return G_SOURCE_REMOVE;
        },
        task);
    done.get();
  }
};

UsbEmulation::Impl::~Impl() {
  if (thread.joinable()) {
    // Quit from inside the loop: a quit sent before the loop runs would be lost.
    g_main_context_invoke(
        context,
        [](gpointer l) {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    thread.join();
  }
  for (Device& d : devices) {
    for (auto& [ioctlClient, client] : d.clients) DropClient(d, client);
    if (d.readyFd >= 0) close(d.readyFd);
    if (d.handler != nullptr) g_object_unref(d.handler);
  }
  if (testbed != nullptr) g_object_unref(testbed);
  if (loop != nullptr) g_main_loop_unref(loop);
  if (context != nullptr) g_main_context_unref(context);
}

UsbEmulation::UsbEmulation(std::vector<EmulatedDevice> devices, BusLog log)
    : impl_(std::make_unique<Impl>(std::move(log))) {
  // Whatever is made before a failure is freed by ~Impl.
  Impl& e = *impl_;
  e.context = g_main_context_new();
  e.testbed = umockdev_testbed_new();
  g_main_context_push_thread_default(e.context);  // the handlers answer in this context
  try {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      Device& d = e.devices.emplace_back();
      d.owner = &e;
      d.index = i;
      d.model = devices[i].model;
      d.serial = devices[i].serial;
      d.handler = umockdev_ioctl_base_new();
      g_signal_connect(d.handler, "handle-ioctl", G_CALLBACK(Impl::OnIoctl), &d);
      g_signal_connect(d.handler, "client-vanished", G_CALLBACK(Impl::OnVanished), &d);
      GError* error = nullptr;
      if (!umockdev_testbed_attach_ioctl(e.testbed, DeviceNode(i).c_str(), d.handler, &error)) {
        const std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot set up the virtual USB device: " + message);
      }
      e.Attach(d);
    }
  } catch (...) {
    g_main_context_pop_thread_default(e.context);
    throw;
  }
  g_main_context_pop_thread_default(e.context);

  e.loop = g_main_loop_new(e.context, FALSE);
  e.thread = std::thread([&e] {
    g_main_context_push_thread_default(e.context);
    g_main_loop_run(e.loop);
    g_main_context_pop_thread_default(e.context);
  });
}

UsbEmulation::~UsbEmulation() = default;

std::unique_lock<std::mutex> UsbEmulation::LockModel() { return std::unique_lock(impl_->mutex); }

void UsbEmulation::Unplug(std::size_t device) {
  Impl& e = *impl_;
  e.OnLoop([&] {
    Device& d = e.devices.at(device);
    {
      std::lock_guard lock(e.mutex);
      if (!d.plugged) return;
      d.plugged = false;
      d.claimedBy = nullptr;
      d.answer.reset();
      // Transfers in flight end as the kernel ends them on a disconnect, and libusb wakes up.
      for (auto& [ioctlClient, client] : d.clients) {
        if (client.attachment != d.attachment) continue;
        for (const PendingUrb& p : client.pending) {
          UrbOf(p.urb).status = -ESHUTDOWN;
          UrbOf(p.urb).actual_length = 0;
          Unref(p.buffer);
          Impl::Finish(d, client, p.urb);
        }
        client.pending.clear();
      }
    }
    umockdev_testbed_remove_device(e.testbed, ("/sys" + SysfsPath(device)).c_str());
  });
}

void UsbEmulation::Plug(std::size_t device) {
  Impl& e = *impl_;
  e.OnLoop([&] {
    Device& d = e.devices.at(device);
    std::unique_lock lock(e.mutex);
    if (d.plugged) return;
    // A handle from before keeps what its unplug ended until it reaps it, as the kernel keeps it:
    // dropped here, a transfer would never end for its program.
    ++d.attachment;
    d.model->SetLost(false);
    e.Attach(d, &lock);
  });
}

std::string UsbEmulation::RootDir() const {
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  std::string path(root);
  g_free(root);
  return path;
}

std::string UsbEmulation::DeviceNodeFile(std::size_t device) const { return RootDir() + DeviceNode(device); }

}  // namespace ondix::sim
