// Paints one picker frame from the model: exactly one of its ten screens, chosen by
// the model's mode. Reads the model and changes nothing in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/picker/canvas.hpp"
#include "cli/picker/picker_model.hpp"

namespace qel::cli::picker {

void render_picker(const PickerModel& m, canvas::Canvas& frame);

}  // namespace qel::cli::picker

namespace qel::cli::picker::view {

canvas::Span status_glyph(const PickerRow& row);
canvas::ListItem choice_item(std::string_view label, bool selected);
void adapter_choice_items(const std::vector<AdapterChoice>& choices, std::size_t first, const PickerModel& m,
                          std::vector<canvas::ListItem>& out);
std::vector<canvas::ListItem> adapter_items(const PickerModel& m);
std::string action_label(const PickerModel& m, PickerOption o);
void confirm_header(const PickerModel& m, canvas::Canvas& frame, canvas::Rect area);
canvas::Line footer_line(const PickerModel& m, std::string_view hint);
canvas::Line hint_line(std::string_view text);

}  // namespace qel::cli::picker::view
