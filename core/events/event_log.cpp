#include "core/events/event_log.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <variant>

#include "core/text/text_span.h"

namespace velquin {
namespace {

EventKind kind_of(const EventPayload& payload) { return static_cast<EventKind>(payload.index()); }

// Every text a value may copy into a chunk, for reserving room.
size_t value_text_bytes(const EventValue& value) {
    size_t bytes = value.type.size() + value.run_id.size() + value.thread_id.size() + value.raw.size();
    if (const Item* item = value.item()) {
        for (const SharedText* text : {&item->id, &item->type, &item->status, &item->text, &item->message,
                                       &item->command, &item->aggregated_output, &item->raw, &item->tool,
                                       &item->sender_thread_id}) {
            bytes += text->size();
        }
    }
    if (const std::string* error = value.error()) bytes += error->size();
    if (auto* started = std::get_if<ThreadStarted>(&value.payload)) bytes += started->thread_id.size();
    return bytes;
}

}  // namespace

void EventRecordBuilder::set_text(EventField field, std::string_view inside_chunk, bool escaped) {
    // The standard kinds' type texts are known; the chunk holds the run id.
    if (field == EventField::RunId) return;
    if (field == EventField::Type && record_.kind_ != EventKind::Other) return;
    const size_t index = Event::slot(field);
    record_.texts_[index] =
        inside_chunk.empty() ? TextRef{}
                             : TextRef{static_cast<uint32_t>(inside_chunk.data() - record_.base_),
                                       static_cast<uint32_t>(inside_chunk.size())};
    const uint16_t bit = static_cast<uint16_t>(1u << index);
    record_.escaped_ = escaped ? (record_.escaped_ | bit) : (record_.escaped_ & ~bit);
}

void EventLog::ensure_room(size_t text_bytes, size_t records) {
    // The thread id may need copying into the chunk; a new chunk needs the run id too.
    text_bytes += thread_id_.size();
    if (chunk_ && chunk_->fits(text_bytes, records)) return;
    // A line larger than a chunk gets a chunk of its own size.
    const size_t needed = EventChunk::bytes_for(text_bytes + run_id_.size(), records);
    chunk_ = std::make_shared<EventChunk>(std::max(chunk_bytes_, needed));
    if (keep_events_) chunks_.push_back(chunk_);
    chunk_->set_run_id(copy_text(run_id_));
    thread_id_copy_ = {};
}

std::string_view EventLog::store_line(std::string_view line, size_t records, size_t extra_text) {
    ensure_room(line.size() + extra_text, records);
    return copy_text(line);
}

std::string_view EventLog::copy_text(std::string_view text) {
    if (text.empty()) return {};
    char* copy = chunk_->take_text(text.size());
    std::memcpy(copy, text.data(), text.size());
    return {copy, text.size()};
}

std::string_view EventLog::thread_id_in_chunk() {
    if (thread_id_copy_.empty()) thread_id_copy_ = copy_text(thread_id_);
    return thread_id_copy_;
}

const Event& EventLog::append(EventRecordBuilder& builder) {
    const Event& record = builder.record();
    if (record.kind() == EventKind::ThreadStarted) {
        thread_id_ = record.str(EventField::ThreadId);
        thread_id_copy_ = {};
    } else if (record.text(EventField::ThreadId).empty()) {
        builder.set_text(EventField::ThreadId, thread_id_in_chunk());
    }
    return chunk_->add_record(record);
}

void EventLog::store_value(const EventValue& value, std::string_view source, std::string_view stored) {
    // A text of the value that is a slice of its line points into the stored line.
    auto place = [&](std::string_view text) -> std::string_view {
        if (lies_within(text, source)) return stored.substr(text.data() - source.data(), text.size());
        return copy_text(text);
    };
    EventRecordBuilder builder = new_record();
    builder.set_kind(kind_of(value.payload));
    builder.set_text(EventField::Type, place(value.type));
    builder.set_text(EventField::Raw, stored);
    if (auto* started = std::get_if<ThreadStarted>(&value.payload)) {
        builder.set_text(EventField::ThreadId, place(started->thread_id));
    } else {
        builder.set_text(EventField::ThreadId, place(value.thread_id));
    }
    if (const std::string* error = value.error()) builder.set_text(EventField::Error, copy_text(*error));
    if (const Item* item = value.item()) {
        builder.set_item_kind(item->kind);
        const std::pair<EventField, const SharedText*> texts[] = {
            {EventField::ItemId, &item->id},         {EventField::ItemType, &item->type},
            {EventField::ItemStatus, &item->status}, {EventField::ItemText, &item->text},
            {EventField::ItemMessage, &item->message}, {EventField::ItemCommand, &item->command},
            {EventField::ItemOutput, &item->aggregated_output}, {EventField::ItemRaw, &item->raw},
            {EventField::ItemTool, &item->tool},     {EventField::ItemSender, &item->sender_thread_id},
        };
        for (const auto& [field, text] : texts) builder.set_text(field, place(text->view()));
        if (item->exit_code) builder.set_exit_code(*item->exit_code);
        if (!item->changes.empty() || !item->receiver_thread_ids.empty()) {
            EventExtras& extras = new_extras();
            extras.changes = item->changes;
            extras.receiver_thread_ids = item->receiver_thread_ids;
            builder.set_extras(extras);
        }
    }
    if (const Usage* usage = value.usage()) {
        EventExtras& extras = new_extras();
        extras.usage = *usage;
        builder.set_extras(extras);
    }
    append(builder);
}

std::span<const Event> EventLog::append_values(std::span<const EventValue> values) {
    if (values.empty()) return {};
    size_t text_bytes = 0;
    for (const EventValue& value : values) text_bytes += value_text_bytes(value) + thread_id_.size();
    ensure_room(text_bytes, values.size());
    const size_t first = chunk_->events().size();
    std::string_view source;
    std::string_view stored;
    for (const EventValue& value : values) {
        // The events of one line share it: store it once.
        if (value.raw.view() != source || value.raw.data() != source.data()) {
            source = value.raw.view();
            stored = copy_text(source);
        }
        store_value(value, source, stored);
    }
    return chunk_->events().subspan(first);
}

EventList EventLog::to_list() const {
    EventList list;
    for (const EventChunkPtr& chunk : chunks_) list.append_chunk(chunk);
    return list;
}

EventPtr store_event(const EventValue& value) {
    EventLog log(value.run_id.str(), true, 0);
    auto stored = log.append_values(std::span<const EventValue>(&value, 1));
    return EventPtr(log.current_chunk(), stored.data());
}

}  // namespace velquin
