// A throw-away certificate authority and a server certificate it signed, for
// TLS tests: made with the openssl program in a temporary folder.
#pragma once

#include <string>

#include "temp_folder.hpp"

namespace support {

struct TestCa {
  // A CA and a certificate for `host_name` (a DNS name) signed by it.
  explicit TestCa(const std::string& host_name = "localhost");

  std::string ca;           // PEM: the root to trust
  std::string certificate;  // PEM: the server's certificate
  std::string key;          // PEM: the server's private key

 private:
  TempFolder folder_;
};

}  // namespace support
