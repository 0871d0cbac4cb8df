// The screen's picture on X11: the root window, read through a shared
// memory segment (MIT-SHM) that the X server writes straight into, or as a
// plain image sent over the connection where the server cannot reach our
// memory (a display on another machine, or a server without the extension).
//
// The connection and its segment are kept between pictures, behind one
// lock: attaching a segment costs more than reading a screen through it.
// They are set up again when the connection breaks or the screen changes
// size.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <cstring>
#include <mutex>
#include <string>

#include "x11/x11_platform.hpp"

namespace helper::x11 {

using tillerd::Error;
using tillerd::Result;

struct Grabber {
  explicit Grabber(std::string display) : display(std::move(display)) {}
  ~Grabber() { forget(); }

  // Lets go of the connection and the segment.
  void forget() {
    if (address) ::shmdt(address);
    address = nullptr;
    size = 0;
    connection.reset();
  }

  // Maps a segment of `bytes` for the server to write into; false when the
  // server cannot use one.
  bool share(size_t bytes) {
    if (address && size >= bytes) return true;
    if (address) {
      xcb_shm_detach(connection->get(), segment);
      ::shmdt(address);
      address = nullptr;
      size = 0;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection->get(), &xcb_shm_id);
    if (!extension || !extension->present) return false;
    int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* at = ::shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    segment = xcb_generate_id(connection->get());
    auto refused = reply(xcb_request_check(connection->get(), xcb_shm_attach_checked(connection->get(), segment, id, 0)));
    // Once the server has attached it (or refused to), the segment needs no
    // name: it goes when the last of us lets go, even should we crash.
    ::shmctl(id, IPC_RMID, nullptr);
    if (refused) {
      ::shmdt(at);
      return false;
    }
    address = static_cast<uint8_t*>(at);
    size = bytes;
    return true;
  }

  Result<Pixels> through_memory(xcb_screen_t* screen, Pixels pixels) {
    auto image = reply(xcb_shm_get_image_reply(
        connection->get(),
        xcb_shm_get_image(connection->get(), screen->root, 0, 0, screen->width_in_pixels, screen->height_in_pixels,
                          ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
        nullptr));
    if (!image) return Error("the X server refused to give the screen's picture");
    if (image->size < size_t(pixels.stride) * pixels.height) return Error("the screen's picture is not 32 bits a pixel");
    pixels.bytes.assign(address, address + size_t(pixels.stride) * pixels.height);
    return pixels;
  }

  Result<Pixels> over_the_wire(xcb_screen_t* screen, Pixels pixels) {
    xcb_generic_error_t* failed = nullptr;
    auto image = reply(xcb_get_image_reply(
        connection->get(),
        xcb_get_image(connection->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, ~0u),
        &failed));
    if (!image) {
      int code = failed ? failed->error_code : 0;
      std::free(failed);
      return Error("the X server refused to give the screen's picture (error " + std::to_string(code) + ")");
    }
    int length = xcb_get_image_data_length(image.get());
    if (pixels.height == 0 || length / pixels.height < pixels.width * 4) {
      return Error("the screen's picture is not 32 bits a pixel");
    }
    pixels.stride = length / pixels.height;
    const uint8_t* data = xcb_get_image_data(image.get());
    pixels.bytes.assign(data, data + length);
    return pixels;
  }

  Result<Pixels> capture() {
    std::lock_guard lock(mutex);
    if (connection && !connection->open()) forget();
    if (!connection) {
      connection = std::make_unique<Connection>(display);
      if (!connection->open()) {
        connection.reset();
        return no_display();
      }
      shared = true;
    }
    xcb_screen_t* screen = connection->screen();
    Pixels pixels;
    pixels.width = screen->width_in_pixels;
    pixels.height = screen->height_in_pixels;
    pixels.stride = pixels.width * 4;
    if (shared && screen->root_depth >= 24 && share(size_t(pixels.stride) * pixels.height)) {
      auto taken = through_memory(screen, pixels);
      if (taken || !connection->open()) return taken;
    }
    // Once refused, the connection reads over the wire until it is set up again.
    shared = false;
    return over_the_wire(screen, std::move(pixels));
  }

  std::mutex mutex;
  std::string display;
  std::unique_ptr<Connection> connection;
  bool shared = true;  // whether to try the shared segment
  xcb_shm_seg_t segment = 0;
  uint8_t* address = nullptr;
  size_t size = 0;
};

std::shared_ptr<Grabber> grabber(const std::string& display) { return std::make_shared<Grabber>(display); }

Result<Pixels> X11::capture() { return grabber_->capture(); }

}  // namespace helper::x11
