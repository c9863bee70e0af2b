// EventText: a text that is either a string of its own or one text of an event, kept by
// holding the event (and so the chunk its line lies in). A run's final message is often
// its largest text, and it already lies in a chunk that the outcome keeps for its events:
// held there, a message of megabytes is not stored twice.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "core/events/event_record.h"

namespace velquin {

class EventText {
public:
    EventText() = default;
    EventText(std::string text) : own_(std::move(text)) {}
    EventText(const char* text) : own_(text) {}
    EventText(EventPtr event, EventField field) : event_(std::move(event)), field_(field) {}

    // The text as stored: escaped texts of an event are unescaped when read (str()).
    StoredText stored() const { return event_ ? event_->text(field_) : StoredText{own_}; }
    std::string str() const { return stored().str(); }
    bool empty() const { return stored().empty(); }

    friend bool operator==(const EventText& text, std::string_view other) { return text.stored() == other; }
    friend std::ostream& operator<<(std::ostream& out, const EventText& text) { return out << text.str(); }

private:
    EventPtr event_;
    EventField field_ = EventField::Raw;
    std::string own_;
};

}  // namespace velquin
