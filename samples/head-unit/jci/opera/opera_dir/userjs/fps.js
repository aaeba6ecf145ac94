// Frame-rate overlay for interface debugging.
(function () {
    var frames = 0, shown = document.createElement('div');
    shown.style.cssText = 'position:fixed;top:0;right:0;color:#0f0;z-index:9999';
    document.addEventListener('DOMContentLoaded', function () { document.body.appendChild(shown); });
    (function tick() { frames++; requestAnimationFrame(tick); })();
    setInterval(function () { shown.textContent = frames + ' fps'; frames = 0; }, 1000);
})();
