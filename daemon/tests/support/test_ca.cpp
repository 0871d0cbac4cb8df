/*
 * Creates a short-lived certificate authority and a server certificate with the openssl command in
 * a temporary folder. First the CA key and self-signed certificate are made, then the server key
 * and signing request, and then the CA signs that request using an extension file that names
 * `host_name`. The three PEM files are read into the members only after all three commands
 * succeed. Any failing command throws, and so does the constructor.
 */
#include "test_ca.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process.hpp"

namespace support {
namespace {

// Throws with the command's stdout and stderr when it exits non-zero, or with the spawn error when
// it never ran.
void run(std::vector<std::string> argv) {
  tillerd::process::Spawn launch;
  launch.argv = std::move(argv);
  auto output = tillerd::process::run(launch, std::chrono::seconds(60));
  if (!output || !tillerd::process::exited(output->status, 0)) {
    throw std::runtime_error("openssl failed: " + (output ? output->out + output->err : output.error().short_form()));
  }
}

std::string slurp(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The block closes the stream, so server.ext is complete on disk before the signing command reads
// it.
TestCa::TestCa(const std::string& host_name) {
  auto at = [&](const char* name) { return folder_ / name; };
  {
    std::ofstream ext(at("server.ext"));
    ext << "subjectAltName=DNS:" << host_name << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  // -nodes leaves the keys unencrypted so that the servers under test can load them without a
  // passphrase.
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj", "/CN=tiller test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       at("server.key"), "-out", at("server.csr"), "-subj", "/CN=" + host_name});
  // -CAcreateserial writes its serial file into the temporary folder, so nothing is left behind.
  run({"openssl", "x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
       "-CAcreateserial", "-out", at("server.pem"), "-days", "2", "-extfile", at("server.ext")});
  ca = slurp(at("ca.pem"));
  certificate = slurp(at("server.pem"));
  key = slurp(at("server.key"));
}

}  // namespace support
