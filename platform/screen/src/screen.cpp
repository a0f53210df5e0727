#include "quorvelin/screen/screen.h"

#include "quorvelin/screen/x11.h"

namespace quorvelin::screen {

const Value* Value::field(std::string_view key) const {
  if (kind != Kind::Dictionary) return nullptr;
  for (size_t i = 0; i < keys.size() && i < items.size(); ++i)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

Value rect_value(double x, double y, double width, double height) {
  return Value::dictionary({{std::string(kRectX), Value::of(x)},
                            {std::string(kRectY), Value::of(y)},
                            {std::string(kRectWidth), Value::of(width)},
                            {std::string(kRectHeight), Value::of(height)}});
}

std::optional<PointRect> read_rect(const Value& v) {
  const Value* parts[] = {v.field(kRectX), v.field(kRectY), v.field(kRectWidth), v.field(kRectHeight)};
  for (const Value* p : parts)
    if (!p || p->kind != Value::Kind::Number) return std::nullopt;
  return PointRect{parts[0]->number, parts[1]->number, parts[2]->number, parts[3]->number};
}

System& default_system() {
  static X11System system;
  return system;
}

}  // namespace quorvelin::screen
