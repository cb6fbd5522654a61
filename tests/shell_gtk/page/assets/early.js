// A classic script that runs before the rest of the page: it records every policy violation.
window.violations = [];
window.policies = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.violations.push(e.effectiveDirective || e.violatedDirective);
  window.policies.push(e.originalPolicy);
});
