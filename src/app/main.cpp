#include "app/self_update.h"
#include "app/startup.h"
#include "net/sign_in.h"

int main(int argc, char** argv) {
    tolvane::StartupHooks hooks = tolvane::self_update_hooks();
    // The saved sign-in is sealed for the user running the launcher.
    hooks.services.read_saved_session = [](const QByteArray& stored) {
        return tolvane::saved_session_token(stored);
    };
    hooks.services.write_saved_session = [](const std::string& token) {
        return tolvane::saved_session_bytes(token);
    };
    return tolvane::run_startup(argc, argv, hooks);
}
