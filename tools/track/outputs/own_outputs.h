#pragma once

// Whether a file a run is given (one it reads, or writes beside its
// outputs: an analysis file) is one of the files the run keeps in its
// output folder, which the run would then replace or remove.

#include <functional>
#include <string>

namespace ot::track {

// Throws InputError, naming `path` as `what` ("The analysis file") and the
// file of the folder it is, when `path` is one of the run's own files in
// `folder` (a physical path, as outputFolder gives it): a plain name that
// `member` accepts (the run's outputs), or a hidden ".corvanta-*" name (the
// run's record, lock, staging and kept folders) or anything in one. The
// two are compared by their physical paths (symbolic links and ".."
// resolved as far as the path exists) and, where `path` exists, as files:
// a hard link to one of the folder's own files is one of them too.
void refuseOwnOutput(const std::string& path, const std::string& folder,
                     const std::function<bool(const std::string& name)>& member,
                     const std::string& what);

}  // namespace ot::track
