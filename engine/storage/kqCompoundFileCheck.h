// The integrity check of a container: every tile's chain, owner and size
// against the directories, with each defect handed to a handler. Runs on a
// container object that no one else uses; it repairs nothing.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

class TkqCompoundFileImpl;

// Receives each defect: the owner of the chain concerned and the text.
using TkqCompoundFileDefectEvent = std::function<void(const std::u16string& FilePath, const std::u16string& Msg)>;

// The number of defects; the caller holds a read bracket. A file that starts inside another file's chain
// counts only when a handler is given.
int32_t CheckCompoundFile(TkqCompoundFileImpl& CompoundFile, const TkqCompoundFileDefectEvent& OnCompoundFileDefect);
