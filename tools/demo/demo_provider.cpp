// velk-demo-provider PORT CA_FILE: a stand-in for Discord's sign-in, so that the demo's
// browser sign-in can be tried on one machine. It listens on https://127.0.0.1:PORT, writes
// the CA certificate of its own certificate to CA_FILE (the demo server trusts it) and signs
// every browser in at once as the demo account, a guild member with the supporter role, until
// it is stopped with SIGINT or SIGTERM.

#include "fake_oauth_provider.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

std::atomic<bool> stop_requested{false};

extern "C" void request_stop(int) {
    stop_requested = true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: velk-demo-provider PORT CA_FILE\n";
        return 2;
    }
    const long port = std::strtol(argv[1], nullptr, 10);
    if (port < 1 || port > 65535) {
        std::cerr << "velk-demo-provider: the port must be from 1 to 65535\n";
        return 2;
    }
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    try {
        velk_test::FakeOAuthProvider provider(velk_test::FakeOAuthProvider::Style::discord,
                                              static_cast<std::uint16_t>(port));
        provider.sign_in_as({"100000000000000001", "demo", true, {"role-supporter"}});
        std::ofstream(argv[2], std::ios::binary) << provider.authority().certificate_pem();
        std::cout << "listening on https://127.0.0.1:" << port << std::endl;
        while (!stop_requested)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } catch (const std::exception& error) {
        std::cerr << "velk-demo-provider: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
