#pragma once

namespace model {

// The open panels the file actions ask with ("Copy Here", "Copy to Phone", "Install"). The window
// provides them; tests replace them.
class FilePanels
{
public:
    virtual ~FilePanels() = default;
};

} // namespace model
