#include "qel/desktop/shared_state.hpp"

namespace qel::desktop {

SharedState::SharedState(std::shared_ptr<ShellHost> host, platform::ActivationInbox inbox)
    : host_(std::move(host)), update_(std::make_shared<UpdateState>()), inbox_(std::move(inbox)) {
  // While anything runs, logging out would cut it off half done.
  lifecycle_.on_busy_change([host = host_](bool busy) { host->inhibit_logout(busy); });
}

void SharedState::set_application(std::shared_ptr<core::Application> application) {
  install_.store(std::make_shared<InstallState>());
  application_.store(std::move(application));
}

}  // namespace qel::desktop
