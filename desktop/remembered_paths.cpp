#include "desktop/remembered_paths.hpp"

namespace qv::desktop {

std::string path_comparison_form(std::string_view path) {
    std::string form;
    form.reserve(path.size());
    std::size_t at = 0;
    if (!path.empty() && path.front() == '/') {
        form += '/';
    } else if (path == "." || path.starts_with("./")) {
        // Only a relative path's first "." is a component of its own: "./a" and "a" differ.
        form += '.';
        at = 1;
    }
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view component = path.substr(at, end - at);
        at = end + 1;
        if (component.empty() || component == ".") continue;
        // A separator between components, and after a leading "." but not after the root.
        if (!form.empty() && form != "/") form += '/';
        form.append(component);
    }
    return form;
}

void RememberedPaths::add(const std::vector<std::string>& paths) {
    // The comparison forms are made before the lock is taken, so it is held only for the
    // clearing and the inserting.
    std::vector<std::string> forms;
    forms.reserve(paths.size());
    for (const auto& path : paths) forms.push_back(path_comparison_form(path));

    std::lock_guard lock(mutex_);
    if (!members_.empty() && members_.size() + forms.size() > remembered_paths_bound) {
        members_.clear();
    }
    for (auto& form : forms) members_.insert(std::move(form));
}

bool RememberedPaths::contains(std::string_view path) const {
    const std::string form = path_comparison_form(path);
    std::lock_guard lock(mutex_);
    return members_.contains(form);
}

std::size_t RememberedPaths::size() const {
    std::lock_guard lock(mutex_);
    return members_.size();
}

RememberedPaths& remembered_paths() {
    static RememberedPaths set;
    return set;
}

} // namespace qv::desktop
