// A stand-in for the Evergreen WebView2 Runtime's bootstrapper (MicrosoftEdgeWebview2Setup.exe)
// in the Windows installer's tests: it registers a runtime for the current user, as the real
// one does when run without administrator rights, and appends its command line to
// %APPDATA%\com.tavoro.pos\stand-in-webview2-setup.txt.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  HKEY key;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER,
                        L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", 0,
                        nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return 3;
  }
  const wchar_t version[] = L"120.0.2210.91";
  const LONG set = ::RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), sizeof(version));
  ::RegCloseKey(key);
  if (set != ERROR_SUCCESS) return 3;
  std::wstring line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? L" " : L"") + std::wstring(argv[i]);
  const wchar_t* appdata = _wgetenv(L"APPDATA");
  if (appdata == nullptr) return 4;
  FILE* out = _wfopen((std::wstring(appdata) + L"\\com.tavoro.pos\\stand-in-webview2-setup.txt").c_str(), L"ab");
  if (out == nullptr) return 4;
  std::fprintf(out, "%ls\n", line.c_str());
  std::fclose(out);
  return 0;
}
