/*
 * Carries one run's till session, keeping the shared ShellState by reference and the Environment
 * by shared pointer. It builds the till's loopback addresses from the environment's till port and
 * launch secret, and sends trouble pages to the main window, addressed beside the page origin.
 * Both ways of opening the till page first prove that the till port belongs to the server in the
 * Backend slot. start_session builds a session and publishes it in ShellState.
 */
#include "shell/till_session.h"

#include <fmt/format.h>

#include "shell/trouble_pages.h"
#include "till_server/backend.h"

namespace tavoro::shell {

TillSession::TillSession(ShellState& state, std::shared_ptr<till_server::Environment> environment,
                         std::string page_origin, LaunchSettings settings)
    : m_state(state),
      m_environment(std::move(environment)),
      m_page_origin(std::move(page_origin)),
      m_settings(std::move(settings)) {}

std::string TillSession::launch_address() const {
  return fmt::format("http://127.0.0.1:{}/launch/?s={}", m_environment->till_port(), m_environment->launch_secret());
}

Status TillSession::prove_till_port() const {
  // An empty backend slot, or a backend without a server id, gives "no till server is running".
  // Otherwise the proof is passed to prove_till_server_port with the port and that server.
  const auto backend = m_state.backend.load();
  const auto server = backend ? backend->server_id() : std::nullopt;
  if (!server) return fail("no till server is running");
  return till_server::prove_till_server_port(m_environment->till_port(), *server);
}

Status TillSession::open_till_page() const {
  window::Window* window = main_window();
  if (window == nullptr) return fail("there is no main window");
  return open_till_page(*window);
}

Status TillSession::open_till_page(window::Window& window) const {
  // When the proof fails, its Status comes back unchanged and the window is not navigated.
  if (auto proven = prove_till_port(); !proven) return proven;
  return window.navigate(launch_address());
}

std::string TillSession::exit_address() const {
  return fmt::format("http://127.0.0.1:{}/pos/exit/", m_environment->till_port());
}

void TillSession::show_error_page(std::string_view why, std::string_view detail) const {
  // The main window is looked up at each call rather than kept, so the toolkit's window is used
  // once it has taken over.
  shell::show_error_page(main_window(), m_page_origin, why, detail);
}

void TillSession::show_offline_page(std::string_view host, std::uint16_t port, std::string_view detail) const {
  shell::show_offline_page(main_window(), m_page_origin, host, port, detail);
}

void TillSession::show_restarting_page(int failed_attempts, std::chrono::milliseconds pause) const {
  shell::show_restarting_page(main_window(), m_page_origin, failed_attempts, pause);
}

void TillSession::stop_server() const { shell::stop_server(m_state); }

std::shared_ptr<TillSession> start_session(ShellState& state, std::shared_ptr<till_server::Environment> environment,
                                           std::string page_origin, LaunchSettings settings) {
  auto session =
      std::make_shared<TillSession>(state, std::move(environment), std::move(page_origin), std::move(settings));
  // Storing replaces any session registered earlier, which the tests rely on when they rebuild a
  // session.
  state.session.store(session);
  return session;
}

void stop_server(ShellState& state) {
  // till_up is cleared even when no backend has been registered yet.
  state.till_up.store(false);
  if (auto backend = state.backend.load()) backend->stop_server_process();
}

}  // namespace tavoro::shell
