// The WebView2 backend's reading of the runtime's reports.
#include "window/webview2_policy.h"

#include <fmt/format.h>

namespace tavoro::window {

// CONNECTION_ABORTED and REDIRECT_FAILED have words in web_error_text but do not count here, so
// those failures leave the page as it is.
bool is_connection_failure(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:
    case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:
    case COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE:
    case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE:
      return true;
    default:
      return false;
  }
}

std::string web_error_text(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE:
      return "the server is unreachable";
    case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:
      return "the connection timed out";
    case COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer was not HTTP";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED:
      return "the connection was aborted";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:
      return "the connection was reset";
    case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
      return "the connection was lost";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
      return "the connection was refused";
    case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
      return "the host name could not be resolved";
    case COREWEBVIEW2_WEB_ERROR_STATUS_REDIRECT_FAILED:
      return "a redirection failed";
    default:
      // A status without words of its own still reports its number, so the log can tell such
      // failures apart.
      return fmt::format("the page could not be loaded (web error {})", static_cast<int>(status));
  }
}

// The first switch holds the keys that count whatever the modifiers are, apart from Alt+Left and
// Alt+Right, which count only without Control. F5 counts alone, and so does Ctrl+F5.
bool is_browser_key(UINT virtual_key, KeyModifiers modifiers) {
  switch (virtual_key) {
    case VK_F3:   // find next
    case VK_F5:   // reload
    case VK_F7:   // caret browsing
    case VK_F12:  // developer tools
    case VK_BROWSER_BACK:
    case VK_BROWSER_FORWARD:
    case VK_BROWSER_REFRESH:
    case VK_BROWSER_STOP:
    case VK_BROWSER_SEARCH:
    case VK_BROWSER_HOME:
      return true;
    case VK_LEFT:
    case VK_RIGHT:
      return modifiers.alt && !modifiers.control;  // history steps
    default:
      break;
  }
  // The letters count only with Control and without Alt: Ctrl+R and Ctrl+Shift+R count, while R
  // alone and Ctrl+Alt+R do not.
  if (!modifiers.control || modifiers.alt) return false;
  switch (virtual_key) {
    case 'R':  // reload (also with Shift)
    case 'P':  // print (Ctrl+Shift+P: the print dialog of the system)
    case 'F':  // find
    case 'G':  // find next
    case 'S':  // save the page
    case 'U':  // view source
    case 'H':  // history
    case 'J':  // downloads
    case 'O':  // open a file
    case 'N':  // new window
    case 'T':  // new tab
      return true;
    case 'I':  // developer tools
    case 'C':  // inspect an element (Ctrl+C alone is copy)
      return modifiers.shift;
    default:
      return false;
  }
}

// A spell starts at the first report, or again when a report comes more than `gap` after the last
// one. With the defaults, reports at 0, 5, ... 30 s answer true at 30 s, since 30 - 0 is not below
// the limit.
bool UnresponsiveWatch::report(Clock::time_point now) {
  if (!m_since || now - m_last > m_gap) {
    m_since = now;
    m_counted = false;
  }
  m_last = now;
  // m_counted keeps the answer to a single true per spell; it is cleared only when a new spell
  // starts.
  if (m_counted || now - *m_since < m_limit) return false;
  m_counted = true;
  return true;
}

}  // namespace tavoro::window
