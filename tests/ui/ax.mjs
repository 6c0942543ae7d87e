// What a screen reader gets from the page, read from Chromium's accessibility tree.

// Chromium's accessibility tree of the page, as a screen reader gets it: each node's role, name
// and properties (checked, selected, focused, live ...; a relation such as activedescendant as
// the DOM node it points at), with the element it came from (`node`: its backend id, its id and
// its position and size in a set, which the DevTools protocol's tree does not carry).
export async function axTree(p) {
  const cdp = await p.page.context().newCDPSession(p.page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const out = [];
    for (const n of nodes) {
      if (n.ignored) continue;
      let element = {};
      if (n.backendDOMNodeId !== undefined) {
        const { object } = await cdp.send('DOM.resolveNode', { backendNodeId: n.backendDOMNodeId }).catch(() => ({}));
        if (object?.objectId) {
          const { result } = await cdp.send('Runtime.callFunctionOn', {
            objectId: object.objectId,
            functionDeclaration: `function () {
              if (!(this instanceof Element)) return {};
              return { id: this.id, pos: Number(this.getAttribute('aria-posinset')), size: Number(this.getAttribute('aria-setsize')) };
            }`,
            returnByValue: true,
          });
          element = result.value || {};
        }
      }
      const value = (v) => (v.relatedNodes ? v.relatedNodes.map((r) => r.backendDOMNodeId) : v.value);
      out.push({
        role: n.role?.value,
        name: n.name?.value ?? '',
        id: element.id || '',
        node: { backend: n.backendDOMNodeId, pos: element.pos, size: element.size },
        props: Object.fromEntries((n.properties || []).map((prop) => [prop.name, value(prop.value)])),
      });
    }
    return out;
  } finally {
    await cdp.detach();
  }
}

export const byRole = (tree, role) => tree.filter((n) => n.role === role);

// The list box as a screen reader gets it (the one of `id`, or the first shown): its name, whether it has the focus, the option it
// points at (its name, and its position and size as the row says them) and the options marked
// chosen.
export async function listBoxRead(p, id) {
  const tree = await axTree(p);
  const [box] = byRole(tree, 'listbox').filter((b) => id === undefined || b.id === id);
  const options = byRole(tree, 'option');
  const [pointed] = box?.props.activedescendant || [];
  const at = options.find((o) => o.node.backend === pointed);
  return {
    name: box?.name,
    focused: !!box?.props.focused,
    at: at && { name: at.name, pos: at.node.pos, size: at.node.size },
    chosen: options.filter((o) => o.props.selected).map((o) => o.name),
  };
}
