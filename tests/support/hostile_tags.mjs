// Node tags that try to break out of where the page puts them: markup, attribute quotes,
// script text, template text, a selector, a handler's argument, and entities that must stay
// text. The page must show each literally and read each back whole.
export const HOSTILE_TAGS = [
  '"><img src=x onerror=alert(1)>',
  `JP-'";alert(1);//\`\${alert(2)}\``,
  '</div><script>window.__pwned=1</script>',
  'US-a\\"] .x, [data-tag="',
  "') ; selectNode('evil",
  'a &amp; b &lt;',
];
