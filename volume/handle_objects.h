// Handle objects: objects of a volume that a request hands the application as
// a handle (a file of a title, a play list, a navigation object). Each carries
// its kind's tag text right behind the virtual-table pointer, where the handle
// checks look for it, remembers the volume that made it and sits in that
// volume's list of handle objects, so that the volume deletes what it gave out.
#pragma once

#include <cstdint>

#include "base/handles.h"
#include "base/list.h"

class MxVolume;
class MxHandleObject;

// The link of a handle object in its volume's list.
class MxHandleLink : public ListItem {
public:
    explicit MxHandleLink(MxHandleObject* object) : object(object) {}
    MxHandleObject* object;
};

class MxHandleObject : public MemObject {
public:
    // Copies the kind's tag, stores the owner and links the object in front of
    // the owner's list (a null owner leaves it unlinked). The object is entered
    // in the set of live handles so that a stale handle is refused unread.
    MxHandleObject(MxVolume* owner, HandleKind kind);
    // Clears the tag and the owner and leaves the list.
    virtual ~MxHandleObject();
    MxHandleObject(const MxHandleObject&) = delete;
    MxHandleObject& operator=(const MxHandleObject&) = delete;

    const char* Tag() const { return tag; }
    MxVolume* Owner() const { return owner; }
    bool IsLinked() const { return link.node.IsLinked(); }

    // ---- fields ----------------------------------------------------------------
    char tag[kHandleTagSize];
    MxVolume* owner;
    MxHandleLink link;
};

class MxFileHandle : public MxHandleObject {
public:
    explicit MxFileHandle(MxVolume* owner) : MxHandleObject(owner, HANDLE_FILE) {}
};

class MxListHandle : public MxHandleObject {
public:
    explicit MxListHandle(MxVolume* owner) : MxHandleObject(owner, HANDLE_LIST) {}
};

class MxNavHandle : public MxHandleObject {
public:
    explicit MxNavHandle(MxVolume* owner) : MxHandleObject(owner, HANDLE_NAV) {}
};
