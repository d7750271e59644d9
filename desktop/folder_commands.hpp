// The commands of the files panel, the file tree and the folder menu: list_dir, read_text,
// find_file, new_worktree and undo_change, each run as one job on the pool for blocking work
// over the project-folder operations of the device tools (core/tools/project_files.hpp,
// core/tools/worktree.hpp). Their rows join the command table through folder_command_rows().
#pragma once

namespace qv::desktop {

// Gives open_in_editor its look-up of files in project folders (find_in_folder). Hosts call it
// once at start-up.
void install_folder_lookup();

} // namespace qv::desktop
