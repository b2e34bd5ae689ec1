#include "contract/program.h"

namespace tw::contract {

// Inputs, parameters and literals go to one table of constants.
Program compile(const Contract& c, const Environment& env) {
  Program out;
  out.code.resize(c.nodes.size());
  auto place = [&](const Operand& o, std::uint8_t& slot, std::uint32_t& index) {
    if (o.form == Operand::Form::Field) {
      slot = o.slot;
      index = o.index;
      return;
    }
    slot = kConstants;
    index = std::uint32_t(out.constants.size());
    out.constants.push_back(o.form == Operand::Form::Input   ? env.inputs[o.index]
                            : o.form == Operand::Form::Param ? c.policy[o.index].value
                                                             : o.literal);
  };
  for (std::size_t i = 0; i < c.nodes.size(); ++i) {
    const Node& n = c.nodes[i];
    Instruction& x = out.code[i];
    x = Instruction{n.op, n.cmp, false, n.slot, 0, 0, 0, 0, n.first, n.count};
    if (n.op == Op::Exists || n.op == Op::Forall) x.b = n.kind_index;
    if (n.op == Op::Cmp) {
      place(c.operands[n.left], x.lslot, x.lindex);
      place(c.operands[n.right], x.rslot, x.rindex);
      x.text = n.type == TypeName::Text;
    }
  }
  return out;
}

}  // namespace tw::contract
