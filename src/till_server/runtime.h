// What the till server's runtime looks like on this system: the Python program and helper
// programs in the resource folder, and the shell's variables a child may see. Linux in
// runtime_linux.cc, Windows in runtime_win.cc. Pure; any thread.
#pragma once

#include <filesystem>
#include <span>

namespace tavoro::till_server {

// The Python runtime that runs every child.
std::filesystem::path python_program(const std::filesystem::path& resource_folder);

// The PDF printing program and pg_dump a release ships.
std::filesystem::path shipped_pdf_print_helper(const std::filesystem::path& resource_folder);
std::filesystem::path shipped_pg_dump(const std::filesystem::path& resource_folder);

// The shell's variables copied into every child, in order; nothing else of the shell's
// environment reaches a child.
std::span<const char* const> copied_variables();

}  // namespace tavoro::till_server
