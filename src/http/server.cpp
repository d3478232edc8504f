#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "http/connection.h"
#include "http/internal/address.h"
#include "log/log.h"
#include "signals/signals.h"

namespace http {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kConnectionStack = 2 << 20;  // sanitizers need far more stack per frame
#else
constexpr size_t kConnectionStack = 256 << 10;
#endif

void configureConnection(int fd) {
  int one = 1, idle = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

struct ConnectionTask {
  base::UniqueFd fd;
  std::string remote;
  std::shared_ptr<const Handler> handler;
};

void* runConnection(void* arg) {
  std::unique_ptr<ConnectionTask> task(static_cast<ConnectionTask*>(arg));
  // A stack overflow in a handler is then reported like any fault, not a silent kill.
  signals::AltStack altStack;
  serveConnection(std::move(task->fd), std::move(task->remote), *task->handler);
  return nullptr;
}

// Starts a detached thread with a small stack: thousands of idle keep-alive connections stay cheap.
// Returns 0, or the error number when no thread could be had; the connection then closes with
// its task.
int startConnectionThread(std::unique_ptr<ConnectionTask> task) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, runConnection, task.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return rc;
  task.release();  // now owned by the thread
  return 0;
}

std::string formatPause(std::chrono::milliseconds d) {
  if (d >= std::chrono::seconds(1)) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

base::Error listenAndServe(std::string_view listenAddr, Handler handler) {
  auto listener = internal::listenOn(listenAddr);
  if (!listener.ok()) return listener.error();
  base::UniqueFd fd = std::move(listener.value());
  const std::string localAddr = internal::localAddressText(fd.get());
  // Shared with every connection thread, which may outlive this function's return.
  auto shared = std::make_shared<const Handler>(std::move(handler));

  // After each failure in a row, a longer pause before the next accept; a served connection ends the run.
  std::chrono::milliseconds pause(0);
  auto backOff = [&pause](const std::string& text) {
    pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
    logging::write("http: Accept error: " + text + "; retrying in " + formatPause(pause));
    std::this_thread::sleep_for(pause);
  };
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int conn = accept4(fd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        pollfd p{fd.get(), POLLIN, 0};
        poll(&p, 1, -1);
        continue;
      }
      if (err == ECONNABORTED) continue;
      std::string text = "accept tcp " + localAddr + ": accept4: " + base::errnoText(err);
      if (err == EMFILE || err == ENFILE || err == ETIMEDOUT || err == EINTR) {
        backOff(text);
        continue;
      }
      return base::Error(text);
    }
    configureConnection(conn);
    auto task = std::make_unique<ConnectionTask>(
        ConnectionTask{base::UniqueFd(conn), internal::peerText(reinterpret_cast<sockaddr*>(&peer), len), shared});
    // Without a thread the connection cannot be served and is closed; like running out of
    // descriptors, running out of threads is told once per try and rides out with the same pauses.
    if (int rc = startConnectionThread(std::move(task)); rc != 0) {
      backOff("accept tcp " + localAddr + ": pthread_create: " + base::errnoText(rc));
      continue;
    }
    pause = std::chrono::milliseconds(0);
  }
}

}  // namespace http
