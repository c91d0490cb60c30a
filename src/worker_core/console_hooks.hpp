#pragma once
/// The console hooks installed in R, and the two pieces of state they share
/// with the worker loop: the busy flag (a console read while busy is a user
/// input request, otherwise the REPL asking for the next line of the cell)
/// and the source of the running R cell.

#include <atomic>
#include <cstddef>
#include <string>

namespace tarvick::worker_core {

/// True while running code may read from the console.
extern std::atomic<bool> busy;

/// True between the brackets of a cell (any language). A console read
/// outside a cell has nobody to answer it and gets the end of input.
extern std::atomic<bool> in_cell;

/// R's `ptr_R_WriteConsoleEx`: output (type 0) or diagnostic (other types).
void write_console(const char* buffer, int length, int type);
/// R's `ptr_R_ShowMessage`: the text and a newline, as a diagnostic.
void show_message(const char* text);
/// R's `ptr_R_Busy`: sets the busy flag for a non-zero `which`.
void set_busy(int which);
/// Clears the busy flag and returns its previous value; the REPL driver's
/// pre-step hook.
bool clear_busy();

/// R's console read (reached through the retrying wrapper): 1 a line in
/// `buffer`, 0 end of input, -1 an interrupted user read. When standard
/// input ends during a user read, the request is cancelled and the read
/// acts as an interrupt (R's pending flag is set), so that the code after
/// it does not run on an empty answer.
int read_console(const char* prompt, unsigned char* buffer, int length, int history);

/// Installs the cell source read from offset 0 (the worker loop, around one
/// R cell), and removes it.
void install_cell_source(std::string text);
void remove_cell_source();
/// How many bytes of the installed cell source R's console has read.
std::size_t cell_source_read();

}  // namespace tarvick::worker_core
