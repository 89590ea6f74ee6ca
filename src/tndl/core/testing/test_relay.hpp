#pragma once
// Test helper: a relay server on loopback that speaks what the PCs require of the real one.
// It holds an X25519 key pair of its own (its public half is the relay key of the tests'
// settings); control connections (0x01) complete the IK handshake as responder and then get
// RelayRegistered for RelayRegister (IDs from 123 456 781 up, never 0, one per PC key), RelayPeer to the viewer
// and RelayIncoming to the PC for RelayConnect (a fresh token each time, or RelayError for an
// ID that is not registered), and Pong for Ping; data connections (0x02 and a token) that
// present the same token are joined in either order, and their bytes copied unchanged.
//
// Fault switches make it lie or stay silent, so that the PCs' answers to a bad relay can be
// tested.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tndl/proto/crypto/noise.hpp"
#include "tndl/proto/os/socket.hpp"
#include "tndl/proto/wire/channel.hpp"

namespace tndl::testing {

class TestRelay {
 public:
  struct Faults {
    bool wrong_viewer_key = false;             // RelayIncoming names a key the viewer does not hold
    bool wrong_pc_key = false;                 // RelayPeer names a key the far PC does not hold
    bool ignore_connect = false;               // RelayConnect gets no answer at all
    std::optional<std::string> connect_error;  // every RelayConnect gets this RelayError
    bool silent = false;                       // after RelayRegistered, nothing more (no Pong either)
    std::optional<std::string> viewer_name;    // RelayIncoming gives this name for every viewer
  };

  TestRelay();
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  SocketAddr address() const { return address_; }
  // The relay setting that reaches it: "127.0.0.1:PORT".
  std::string setting() const { return address_.to_string(); }
  // Its public key as the settings write it: 64 lower-case hexadecimal digits.
  std::string key_text() const;
  const NoiseKey& public_key() const { return keys_.public_key; }

  void set_faults(Faults faults);

  // The IDs of the PCs registered now (their control connection is open), in the order they
  // registered.
  std::vector<std::uint32_t> registered() const;
  // The name a PC registered under.
  std::optional<std::string> name_of(std::uint32_t id) const;
  // RelayRegister messages received so far, Pings received, data connection pairs joined.
  std::size_t registrations() const { return registrations_.load(); }
  std::size_t pings() const { return pings_.load(); }
  std::size_t joined() const { return joined_.load(); }
  std::size_t connects() const { return connects_.load(); }

  // Sends a PC registered under `id` a RelayRegistered with `new_id` (which it is then known
  // by), or a RelayError. False when no PC has that ID.
  bool send_registered(std::uint32_t id, std::uint32_t new_id);
  bool send_error(std::uint32_t id, const std::string& text);
  // Ends every control connection.
  void drop_control_connections();

 private:
  struct Control;
  struct Waiting;

  void accept_loop();
  void serve(Socket socket);
  void serve_control(Socket socket);
  void serve_data(Socket socket, const std::array<std::uint8_t, 16>& token);
  void on_connect(const std::shared_ptr<Control>& viewer, std::uint32_t id, const std::string& name);
  // Starts a thread that the destructor joins; false once the relay is stopping.
  bool start_thread(std::function<void()> body);
  void track(const SharedSocket& socket);
  Faults faults() const;

  KeyPair keys_;
  Socket listener_;
  SocketAddr address_;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Faults faults_;
  std::vector<std::thread> threads_;
  std::vector<std::weak_ptr<const Socket>> sockets_;
  std::map<std::uint32_t, std::shared_ptr<Control>> registered_;
  std::vector<std::uint32_t> order_;
  std::map<std::array<std::uint8_t, 16>, std::shared_ptr<Waiting>> waiting_;
  std::map<NoiseKey, std::uint32_t> ids_;  // by the PC's static key
  std::uint32_t next_id_ = 123456781;

  std::atomic<std::size_t> registrations_{0};
  std::atomic<std::size_t> pings_{0};
  std::atomic<std::size_t> joined_{0};
  std::atomic<std::size_t> connects_{0};
};

}  // namespace tndl::testing
