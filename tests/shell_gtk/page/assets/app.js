// A module script of the test page: it proves that module scripts load from the page's origin
// and keep their UTF-8 text.
window.appRan = true;
window.appText = 'ação rápida ✓';
document.getElementById('status').textContent = 'pronto — ' + window.appText;
