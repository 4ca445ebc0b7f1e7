#include "qel/desktop/shared_state.hpp"

namespace qel::desktop {

SharedState::SharedState(std::shared_ptr<ShellHost> host, platform::ActivationInbox inbox)
    : host_(std::move(host)), update_(std::make_shared<UpdateState>()), inbox_(std::move(inbox)) {}

void SharedState::set_application(std::shared_ptr<core::Application> application) {
  install_.store(std::make_shared<InstallState>());
  application_.store(std::move(application));
}

}  // namespace qel::desktop
