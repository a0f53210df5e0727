#include "quorvelin/convert/pipeline.h"

namespace quorvelin::convert::pipeline {

std::optional<LumaView> Pipeline::luma() const {
  const auto out = converter_.output();
  if (!out) return std::nullopt;
  return LumaView{out->y.first(static_cast<size_t>(out->width) * out->height), out->width, out->height, out->width};
}

}  // namespace quorvelin::convert::pipeline
